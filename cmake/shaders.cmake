# The DXBC checker, its dump tool, and the shader tests of the Linux build.
add_library(talvex_dxbc STATIC ${CMAKE_SOURCE_DIR}/tools/dxbc/dxbc.cpp)
target_include_directories(talvex_dxbc PUBLIC ${CMAKE_SOURCE_DIR}/tools)
target_link_libraries(talvex_unit_tests PRIVATE talvex_dxbc)
target_compile_definitions(talvex_unit_tests PRIVATE TALVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

add_executable(dxbc_dump ${CMAKE_SOURCE_DIR}/tools/dxbc/dxbc_dump.cpp)
target_link_libraries(dxbc_dump PRIVATE talvex_dxbc)

# What vkd3d 1.2 gets wrong and how to get round it, shared by the renderer and the shader tests.
add_library(talvex_d3d_traps STATIC ${CMAKE_SOURCE_DIR}/sim/render/d3d_traps.cpp)
target_include_directories(talvex_d3d_traps PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(talvex_d3d_traps PUBLIC talvex_dxbc)

# Recompiles every shader and compares with the committed binaries; skipped (77) when the
# toolchain of tools/shader_toolchain.sh is not there or is another compiler version.
set(TALVEX_SHADER_TOOLCHAIN ${CMAKE_SOURCE_DIR}/build/toolchain CACHE PATH "Shader toolchain folder")
add_test(NAME shaders.recompile COMMAND bash ${CMAKE_SOURCE_DIR}/tools/compile_shaders.sh --check
                                        ${TALVEX_SHADER_TOOLCHAIN})
set_tests_properties(shaders.recompile PROPERTIES SKIP_RETURN_CODE 77)

# Execution tests: the shaders run through Direct3D 12 on vkd3d over a Vulkan driver
# (lavapipe), headless. Built when vkd3d's development files are there.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(VKD3D IMPORTED_TARGET libvkd3d libvkd3d-utils)
endif()
if(VKD3D_FOUND)
  file(GLOB TALVEX_SHADER_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/shaders/*.cpp)
  add_executable(talvex_shader_tests ${TALVEX_SHADER_TEST_SOURCES})
  target_link_libraries(talvex_shader_tests PRIVATE talvex_module_objects talvex_sim talvex_dxbc talvex_d3d_traps
                                                    PkgConfig::VKD3D GTest::gtest GTest::gtest_main)
  target_compile_definitions(talvex_shader_tests PRIVATE TALVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # vkd3d's interfaces are C objects behind C++ declarations: no RTTI to check calls against.
  if(TALVEX_SANITIZE MATCHES "undefined")
    target_compile_options(talvex_shader_tests PRIVATE -fno-sanitize=vptr)
  endif()
  # The Vulkan driver keeps allocations until exit; only the tests' own leaks would matter here.
  gtest_discover_tests(talvex_shader_tests DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
else()
  message(STATUS "vkd3d not found: the shader execution tests are not built")
endif()

# The renderer that makes simulated Direct3D 12 and 11 devices draw (talvex-sim --render,
# `device NAME API render`). Not under ThreadSanitizer: the Vulkan driver's threads are not
# instrumented. Without it, `render` is a script error.
if(VKD3D_FOUND AND NOT TALVEX_SANITIZE MATCHES "thread")
  add_library(talvex_sim_d3d STATIC ${CMAKE_SOURCE_DIR}/sim/render/d3d_renderer.cpp
                            ${CMAKE_SOURCE_DIR}/sim/render/d3d_install.cpp)
  target_link_libraries(talvex_sim_d3d PUBLIC talvex_sim talvex_d3d_traps PkgConfig::VKD3D)
  if(TALVEX_SANITIZE MATCHES "undefined")
    target_compile_options(talvex_sim_d3d PRIVATE -fno-sanitize=vptr)
  endif()
  target_link_libraries(talvex-sim PRIVATE talvex_sim_d3d)
  target_compile_definitions(talvex-sim PRIVATE TALVEX_RENDER=1)
  target_link_libraries(talvex_shader_tests PRIVATE talvex_sim_d3d)
  target_compile_definitions(talvex_shader_tests PRIVATE TALVEX_RENDER=1)
  # The whole frame is played by talvex-sim with the built module.
  target_compile_definitions(talvex_shader_tests PRIVATE TALVEX_SIM_PATH="$<TARGET_FILE:talvex-sim>"
                                                     TALVEX_MODULE_PATH="$<TARGET_FILE:talvex-duskmere>")
  add_dependencies(talvex_shader_tests talvex-sim talvex-duskmere)
else()
  message(STATUS "the Direct3D renderer is not built (no vkd3d, or ThreadSanitizer)")
endif()
