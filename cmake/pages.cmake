# The embedded page table: tools/gen_page_table turns every file of
# src/renderer into generated C++ source, compiled into brindlex_pages.
# brindlex_platform carries no page data; the executable and the tests link
# brindlex_pages.

# The page build's HTML scan, hashing and compression (also unit-tested).
add_library(brindlex_pagescan STATIC ${PROJECT_SOURCE_DIR}/tools/page_scan.cpp)
target_include_directories(brindlex_pagescan PUBLIC ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(brindlex_pagescan PUBLIC brindlex_core PkgConfig::BROTLI)

add_executable(gen_page_table ${PROJECT_SOURCE_DIR}/tools/gen_page_table.cpp)
target_link_libraries(gen_page_table PRIVATE brindlex_pagescan)

# Draws the icons (run by hand; its PNGs are committed).
add_executable(gen_icons EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tools/gen_icons.cpp)
target_link_libraries(gen_icons PRIVATE ZLIB::ZLIB)

file(GLOB_RECURSE brindlex_page_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/renderer/*)
set(brindlex_page_table_source ${PROJECT_BINARY_DIR}/generated/page_table_data.cpp)
add_custom_command(
  OUTPUT ${brindlex_page_table_source}
  COMMAND gen_page_table ${PROJECT_SOURCE_DIR}/src/renderer ${brindlex_page_table_source}
  DEPENDS gen_page_table ${brindlex_page_files}
  COMMENT "Building the embedded page table"
  VERBATIM)

add_library(brindlex_pages STATIC ${brindlex_page_table_source})
target_link_libraries(brindlex_pages PUBLIC brindlex_platform)

# Page table decompression.
target_link_libraries(brindlex_platform PUBLIC PkgConfig::BROTLI)
target_link_libraries(brindlex PRIVATE brindlex_pages)
