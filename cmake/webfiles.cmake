# The page's built files (frontend/dist, made by `make` before CMake runs) are carried inside the
# program: embedgen writes a small source whose assembler block reads each file in where it lies.
# Without a built page a placeholder index.html is embedded, so the program still builds.
# FERRY_WEB_DIST picks another built page (a work folder of its own builds its page elsewhere).
set(FERRY_WEB_DIST ${CMAKE_SOURCE_DIR}/frontend/dist CACHE PATH "The page's built files to embed")
set(FERRY_WEB_OUT ${CMAKE_BINARY_DIR}/generated/webfiles_data.cpp)
file(GLOB_RECURSE FERRY_WEB_FILES CONFIGURE_DEPENDS ${FERRY_WEB_DIST}/*)
list(FILTER FERRY_WEB_FILES EXCLUDE REGEX "/\\.[^/]*$")

if(NOT FERRY_WEB_FILES)
  set(FERRY_WEB_PLACEHOLDER ${CMAKE_BINARY_DIR}/generated/placeholder/index.html)
  file(WRITE ${FERRY_WEB_PLACEHOLDER}
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Ferryline</title></head>"
    "<body><p>The page has not been built: run <code>make</code>.</p></body></html>\n")
  set(FERRY_WEB_ARGS "${FERRY_WEB_PLACEHOLDER}=index.html")
  set(FERRY_WEB_FILES ${FERRY_WEB_PLACEHOLDER})
else()
  set(FERRY_WEB_ARGS "")
  foreach(f ${FERRY_WEB_FILES})
    file(RELATIVE_PATH rel ${FERRY_WEB_DIST} ${f})
    list(APPEND FERRY_WEB_ARGS "${f}=${rel}")
  endforeach()
endif()

add_custom_command(
  OUTPUT ${FERRY_WEB_OUT}
  COMMAND embedgen ${FERRY_WEB_OUT} ferry::webfiles_data ${FERRY_WEB_ARGS}
  DEPENDS embedgen ${FERRY_WEB_FILES}
  COMMENT "Embedding the page's files"
  VERBATIM)
add_library(ferry_webfiles STATIC ${FERRY_WEB_OUT})

# The loopback transport serves them.
target_link_libraries(ferry_platform PUBLIC ferry_webfiles)
