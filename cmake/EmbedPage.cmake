# Joins page/index.html with page/style.css and the page's script files into one
# document and compiles it into the library, so the running program needs no page
# files beside it.

set(VEMTO_KEY_PREFIX "vt-" CACHE STRING "Leading characters of the service's API keys, shown as a hint in the key field")

# The script files in the order they are joined: shared helpers first, the start
# trigger's file before the parts it calls (all of it is one script, so the order
# only has to keep top-level declarations ahead of their first use).
set(VEMTO_PAGE_SCRIPTS common.js startup.js video_form.js image_form.js gallery.js wallet.js update.js)

function(vemto_embed_page out_var)
  set(page_dir ${CMAKE_CURRENT_SOURCE_DIR}/page)
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(out_cpp ${gen_dir}/studio_html.cpp)
  set(out_html ${CMAKE_CURRENT_BINARY_DIR}/page/studio.html)
  set(page_files ${page_dir}/index.html ${page_dir}/style.css)
  foreach(f IN LISTS VEMTO_PAGE_SCRIPTS)
    list(APPEND page_files ${page_dir}/${f})
  endforeach()
  string(REPLACE ";" "," scripts_arg "${VEMTO_PAGE_SCRIPTS}")
  add_custom_command(
    OUTPUT ${out_cpp} ${out_html}
    COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${page_dir} -DPAGE_SCRIPTS=${scripts_arg}
            -DOUT_CPP=${out_cpp} -DOUT_HTML=${out_html}
            -DSITE=${VEMTO_SITE} -DKEY_PREFIX=${VEMTO_KEY_PREFIX}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/join_page.cmake
    DEPENDS ${page_files} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/join_page.cmake
            ${CMAKE_CURRENT_SOURCE_DIR}/cmake/EmbedPage.cmake
    COMMENT "Embedding the studio page")
  set(${out_var} ${out_cpp} PARENT_SCOPE)
endfunction()
