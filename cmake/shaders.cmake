# The DXBC checker, its dump tool, and the shader tests of the Linux build.
add_library(talvex_dxbc STATIC ${CMAKE_SOURCE_DIR}/tools/dxbc/dxbc.cpp)
target_include_directories(talvex_dxbc PUBLIC ${CMAKE_SOURCE_DIR}/tools)
target_link_libraries(talvex_unit_tests PRIVATE talvex_dxbc)
target_compile_definitions(talvex_unit_tests PRIVATE TALVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

add_executable(dxbc_dump ${CMAKE_SOURCE_DIR}/tools/dxbc/dxbc_dump.cpp)
target_link_libraries(dxbc_dump PRIVATE talvex_dxbc)

# Recompiles every shader and compares with the committed binaries; skipped (77) when the
# toolchain of tools/shader_toolchain.sh is not there or is another compiler version.
set(TALVEX_SHADER_TOOLCHAIN ${CMAKE_SOURCE_DIR}/build/toolchain CACHE PATH "Shader toolchain folder")
add_test(NAME shaders.recompile COMMAND bash ${CMAKE_SOURCE_DIR}/tools/compile_shaders.sh --check
                                        ${TALVEX_SHADER_TOOLCHAIN})
set_tests_properties(shaders.recompile PROPERTIES SKIP_RETURN_CODE 77)
