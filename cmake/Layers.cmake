# The studio's folders as layers: each one a library of its own that sees only the
# folders it may use, so an include that runs the wrong way fails the build.
#
#   core <- platform <- backend <- video, image, wallet, update <- shell <- launcher
#
# A layer's include path is a folder in the build tree that holds links to those source
# folders alone (not the source root), so "video/x.h" is simply not there for image.
set(VEMTO_LAYER_USES_core core)
set(VEMTO_LAYER_USES_platform core platform)
set(VEMTO_LAYER_USES_backend core platform backend)
set(VEMTO_LAYER_USES_video core platform backend video)
set(VEMTO_LAYER_USES_image core platform backend image)
set(VEMTO_LAYER_USES_wallet core platform backend wallet)
set(VEMTO_LAYER_USES_update core platform backend update)
set(VEMTO_LAYER_USES_shell core platform backend video image wallet update shell)
# The launcher, the tests and the benchmarks see every folder, through the library.

# The include folder of `layer`: <build>/layers/<layer>/<folder> -> <source>/<folder>.
function(vemto_layer_include_dir layer out_var)
  set(dir ${PROJECT_BINARY_DIR}/layers/${layer})
  if(NOT DEFINED VEMTO_LAYER_USES_${layer})
    message(FATAL_ERROR "No layer named ${layer}")
  endif()
  # Made again at every configure, so a line taken out of the table goes too. Only the
  # links are removed, never what they point at.
  file(GLOB old_links LIST_DIRECTORIES true ${dir}/*)
  if(old_links)
    file(REMOVE ${old_links})
  endif()
  file(MAKE_DIRECTORY ${dir})
  foreach(used IN LISTS VEMTO_LAYER_USES_${layer})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${used} ${dir}/${used} SYMBOLIC)
  endforeach()
  set(${out_var} ${dir} PARENT_SCOPE)
endfunction()

# vemto_layer(<folder> <OBJECT|STATIC> [EXCLUDE <regex>...]): the library vemto_layer_<folder>
# of the folder's sources (new files are picked up at the next build), compiled against
# its layer's include folder. Usage requirements (external libraries, flags) are added by
# the caller.
function(vemto_layer layer type)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXCLUDE")
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${layer}/*.cpp)
  foreach(regex IN LISTS arg_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${regex}")
  endforeach()
  vemto_layer_include_dir(${layer} include_dir)
  add_library(vemto_layer_${layer} ${type} ${sources})
  target_include_directories(vemto_layer_${layer} PRIVATE ${include_dir})
  if(VEMTO_PRECOMPILED_HEADERS)
    target_precompile_headers(vemto_layer_${layer} PRIVATE <nlohmann/json.hpp>)
  endif()
endfunction()
