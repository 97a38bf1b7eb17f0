# Run by `cmake --install` (and CPack): writes the desktop entry with the installed
# program's full path and installs it. Given VEMTO_DESKTOP_IN and VEMTO_DESKTOP_OUT.
set(exe "${CMAKE_INSTALL_PREFIX}/bin/vemto-studio")
set(VEMTO_DESKTOP_TRYEXEC "${exe}")
# Exec's quoting rule: a path with a reserved character goes in double quotes, and
# inside them '"', '`', '$' and '\' take a backslash. The entry's own escape rule then
# doubles every backslash again.
if(exe MATCHES "[ \t\"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" quoted "${exe}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(REPLACE "`" "\\`" quoted "${quoted}")
  string(REPLACE "$" "\\$" quoted "${quoted}")
  set(VEMTO_DESKTOP_EXEC "\"${quoted}\"")
else()
  set(VEMTO_DESKTOP_EXEC "${exe}")
endif()
string(REPLACE "\\" "\\\\" VEMTO_DESKTOP_EXEC "${VEMTO_DESKTOP_EXEC}")
string(REPLACE "\\" "\\\\" VEMTO_DESKTOP_TRYEXEC "${VEMTO_DESKTOP_TRYEXEC}")
configure_file("${VEMTO_DESKTOP_IN}" "${VEMTO_DESKTOP_OUT}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
  FILES "${VEMTO_DESKTOP_OUT}")
