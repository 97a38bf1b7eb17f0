# Install rules and the Debian package: the studio as a Linux desktop program.
#   <prefix>/bin/vemto-studio                       the launcher
#   <prefix>/lib/vemto-studio/libvemto_core.so      its library, private to it
#   <prefix>/lib/vemto-studio/libvemto_picture.so   the picture codec, loaded by the library
#   <prefix>/share/vemto-studio/icon.png            resources (core/startup.cpp finds them
#                                                   at <program's folder>/../share/vemto-studio)
#   <prefix>/share/applications/vemto-studio.desktop, the hicolor icons, the AppStream file
include(GNUInstallDirs)

# The AppStream id stays fixed whatever service address a build is made for.
set(VEMTO_APP_ID "example.vemto.studio")
# Date of the release that PROJECT_VERSION names, for the AppStream release entry.
set(VEMTO_RELEASE_DATE "2026-12-16")
set(VEMTO_PRIVATE_LIBDIR "lib/vemto-studio")

set(pkg_src "${CMAKE_CURRENT_SOURCE_DIR}/packaging")
set(pkg_out "${CMAKE_CURRENT_BINARY_DIR}/packaging")

# A relative run path, so the program finds its library in any prefix and in a package
# unpacked anywhere (dpkg -x).
set_target_properties(launcher PROPERTIES INSTALL_RPATH "$ORIGIN/../${VEMTO_PRIVATE_LIBDIR}")
# Where the launcher loads the library from once installed, from its own folder.
target_compile_definitions(launcher PRIVATE VEMTO_LIBRARY_FROM_BIN="../${VEMTO_PRIVATE_LIBDIR}")
install(TARGETS launcher RUNTIME DESTINATION bin)
install(TARGETS vemto_core LIBRARY DESTINATION "${VEMTO_PRIVATE_LIBDIR}")
# The picture codec, which the library loads from its own folder on the first picture read.
install(TARGETS vemto_picture LIBRARY DESTINATION "${VEMTO_PRIVATE_LIBDIR}")

# Icons: the SVG in the scalable folder, PNGs drawn from it at build time for the sizes
# that menus and software centres look up; the 256 px one is also the page's logo.
set(VEMTO_ICON_SIZES 16 24 32 48 64 128 256)
install(FILES "${pkg_src}/vemto-studio.svg" DESTINATION share/icons/hicolor/scalable/apps)
find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  set(icon_pngs)
  foreach(size IN LISTS VEMTO_ICON_SIZES)
    set(png "${pkg_out}/icons/${size}/vemto-studio.png")
    add_custom_command(OUTPUT "${png}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${pkg_out}/icons/${size}"
      COMMAND "${RSVG_CONVERT}" -w ${size} -h ${size} -o "${png}" "${pkg_src}/vemto-studio.svg"
      DEPENDS "${pkg_src}/vemto-studio.svg" VERBATIM)
    list(APPEND icon_pngs "${png}")
    install(FILES "${png}" DESTINATION share/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(vemto_icons ALL DEPENDS ${icon_pngs})
  install(FILES "${pkg_out}/icons/256/vemto-studio.png" DESTINATION share/vemto-studio
    RENAME icon.png)
else()
  # Builds go on without the PNGs; the packaging tests report them missing.
  message(WARNING "rsvg-convert not found (Debian package librsvg2-bin): no PNG icons")
endif()

configure_file("${pkg_src}/vemto-studio.metainfo.xml.in"
  "${pkg_out}/${VEMTO_APP_ID}.metainfo.xml" @ONLY)
install(FILES "${pkg_out}/${VEMTO_APP_ID}.metainfo.xml" DESTINATION share/metainfo)

# The desktop entry names the installed program by its full path, which is known only
# when installing (cmake --install --prefix, or CPack's /usr): it is written then.
install(CODE "
  set(VEMTO_DESKTOP_IN \"${pkg_src}/vemto-studio.desktop.in\")
  set(VEMTO_DESKTOP_OUT \"${pkg_out}/install/vemto-studio.desktop\")
  include(\"${pkg_src}/install_desktop_entry.cmake\")")

# The Debian package. Depends: the packages that own the libraries the program and its
# libraries are linked with, as dpkg-shlibdeps finds them, and those the studio needs at
# run time without linking them (packaging/runtime-depends.txt, which
# scripts/install-deps.sh installs too).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vemto-studio)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Vemto")
set(CPACK_PACKAGE_CONTACT "Vemto Studio <studio@vemto.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop studio for the Vemto video and image service")
set(CPACK_PACKAGE_DESCRIPTION
  "One window whose web view shows the studio page: make short videos and images with\n"
  "the Vemto generation service, follow every job to its end, keep the results in a\n"
  "local gallery and see the wallet.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VEMTO_SITE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# UTF-8, or file(STRINGS) would cut the comments at their non-ASCII letters.
file(STRINGS "${pkg_src}/runtime-depends.txt" VEMTO_RUNTIME_DEPENDS ENCODING UTF-8
  REGEX "^[a-z0-9]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${pkg_src}/runtime-depends.txt")
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS ${VEMTO_RUNTIME_DEPENDS})
include(CPack)
