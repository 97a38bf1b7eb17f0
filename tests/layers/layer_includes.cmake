# Each case compiles one include as a file of a layer would (its include folder only)
# and checks that the layer line decides the outcome: a header across an undeclared line
# is not found, and one the layer may use compiles.
#   cmake -DCXX=<compiler> -DLAYERS=<build>/layers -DWORK=<scratch folder> -P layer_includes.cmake
set(cases
  # layer    header                      outcome
  "image     video/local_refs.h          missing"
  "video     image/local_files.h         missing"
  "video     shell/media_server.h        missing"
  "wallet    update/release_check.h      missing"
  "update    wallet/topup_amount.h       missing"
  "backend   video/video_job.h           missing"
  "platform  backend/studio_backend.h    missing"
  "core      platform/http_client.h      missing"
  "core      core/media_files.h          found"
  "platform  platform/read_image.h       found"
  "image     backend/studio_backend.h    found"
  "video     core/json_text.h            found"
  "shell     video/local_refs.h          found")

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(failures "")
set(n 0)
foreach(c IN LISTS cases)
  string(REGEX REPLACE " +" ";" c "${c}")
  list(GET c 0 layer)
  list(GET c 1 header)
  list(GET c 2 outcome)
  math(EXPR n "${n} + 1")
  set(src ${WORK}/case_${n}.cpp)
  file(WRITE ${src} "#include \"${header}\"\n")
  execute_process(
    COMMAND ${CXX} -std=c++20 -fsyntax-only -I${LAYERS}/${layer} ${src}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(outcome STREQUAL "found")
    if(NOT rc EQUAL 0)
      string(APPEND failures "${layer} cannot include ${header}:\n${out}\n")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failures "${layer} can include ${header}\n")
  elseif(NOT out MATCHES "${header}: No such file|'${header}' file not found")
    string(APPEND failures "${layer} including ${header} failed for another reason:\n${out}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
