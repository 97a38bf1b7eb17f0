# index.html holds the markers /*@STYLE@*/ and /*@SCRIPT@*/ where the style sheet
# and the script are put. PAGE_SCRIPTS names the script files, comma-separated, in
# the order in which they are joined into the page's one script.
file(READ ${PAGE_DIR}/index.html html)
file(READ ${PAGE_DIR}/style.css style)
set(script "")
string(REPLACE "," ";" script_files "${PAGE_SCRIPTS}")
foreach(f IN LISTS script_files)
  if(NOT EXISTS ${PAGE_DIR}/${f})
    message(FATAL_ERROR "page script ${f} is missing")
  endif()
  file(READ ${PAGE_DIR}/${f} part)
  string(APPEND script "${part}\n")
endforeach()
string(REPLACE "/*@STYLE@*/" "${style}" html "${html}")
string(REPLACE "/*@SCRIPT@*/" "${script}" html "${html}")
# The page names the service's host (sub-line, wallet) and its key prefix; both come
# from build settings, cut down to characters that are safe inside markup and script.
string(REGEX REPLACE "^[A-Za-z]+://" "" host "${SITE}")
string(REGEX REPLACE "[/?#].*$" "" host "${host}")
string(REGEX REPLACE "[^A-Za-z0-9.:_-]" "" host "${host}")
string(REGEX REPLACE "[^A-Za-z0-9._-]" "" key_prefix "${KEY_PREFIX}")
string(REPLACE "@VEMTO_HOST@" "${host}" html "${html}")
string(REPLACE "@VEMTO_KEY_PREFIX@" "${key_prefix}" html "${html}")
file(WRITE ${OUT_HTML} "${html}")
# Embedded as bytes so no character of the page can upset the compiler.
file(READ ${OUT_HTML} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT_CPP}.tmp "// Generated from page/: do not edit.\n#include <string>\nnamespace vemto {\nnamespace {\nconst unsigned char kPage[] = {\n${bytes}0};\n}\nconst std::string& studio_html() {\n  static const std::string html(reinterpret_cast<const char*>(kPage), sizeof(kPage) - 1);\n  return html;\n}\n}  // namespace vemto\n")
file(RENAME ${OUT_CPP}.tmp ${OUT_CPP})
