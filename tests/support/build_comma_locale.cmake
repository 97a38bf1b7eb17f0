# Builds vi_VN.UTF-8, whose decimal mark is a comma, into OUT with localedef, once per build
# tree instead of once per test program. OUT/ready marks a usable locale; otherwise
# OUT/problem says why there is none and the build goes on, for the tests to report it.
#   cmake -DOUT=<folder> -P build_comma_locale.cmake
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
find_program(LOCALEDEF localedef PATHS /usr/bin /usr/sbin /bin /sbin NO_DEFAULT_PATH)
if(NOT LOCALEDEF)
  file(WRITE "${OUT}/problem" "localedef is not installed")
  return()
endif()
execute_process(COMMAND "${LOCALEDEF}" -i vi_VN -f UTF-8 "${OUT}/vi_VN.UTF-8"
  RESULT_VARIABLE status OUTPUT_QUIET)
# localedef answers 1 for warnings while still writing a usable locale.
if(EXISTS "${OUT}/vi_VN.UTF-8/LC_NUMERIC")
  file(TOUCH "${OUT}/ready")
else()
  file(WRITE "${OUT}/problem" "localedef built no vi_VN.UTF-8 (exit status ${status}; is the "
    "package \"locales\" installed? Then build the tests again)")
endif()
