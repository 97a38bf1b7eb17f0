# Joins page/index.html with page/style.css and page/app.js into one document and
# compiles it into the library, so the running program needs no page files beside it.

set(VEMTO_KEY_PREFIX "vt-" CACHE STRING "Leading characters of the service's API keys, shown as a hint in the key field")
function(vemto_embed_page out_var)
  set(page_dir ${CMAKE_CURRENT_SOURCE_DIR}/page)
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(out_cpp ${gen_dir}/studio_html.cpp)
  set(out_html ${CMAKE_CURRENT_BINARY_DIR}/page/studio.html)
  file(GLOB page_files CONFIGURE_DEPENDS ${page_dir}/*)
  add_custom_command(
    OUTPUT ${out_cpp} ${out_html}
    COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${page_dir} -DOUT_CPP=${out_cpp} -DOUT_HTML=${out_html}
            -DSITE=${VEMTO_SITE} -DKEY_PREFIX=${VEMTO_KEY_PREFIX}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/join_page.cmake
    DEPENDS ${page_files} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/join_page.cmake
    COMMENT "Embedding the studio page")
  set(${out_var} ${out_cpp} PARENT_SCOPE)
endfunction()
