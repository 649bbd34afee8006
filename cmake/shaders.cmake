# The DXBC checker, its dump tool, and the shader tests of the Linux build.
add_library(talvex_dxbc STATIC ${CMAKE_SOURCE_DIR}/tools/dxbc/dxbc.cpp)
target_include_directories(talvex_dxbc PUBLIC ${CMAKE_SOURCE_DIR}/tools)
target_link_libraries(talvex_unit_tests PRIVATE talvex_dxbc)

add_executable(dxbc_dump ${CMAKE_SOURCE_DIR}/tools/dxbc/dxbc_dump.cpp)
target_link_libraries(dxbc_dump PRIVATE talvex_dxbc)
