# Linux test build: the module as a loadable .so against the simulated process and host.
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

# The simulated Windows process and host. Shared, so that several copies of the module
# loaded into one process see one process.
# The host's trace spells enum values as the module's log printers do.
file(GLOB TALVEX_SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/host/*.cpp ${CMAKE_SOURCE_DIR}/sim/process/*.cpp)
list(APPEND TALVEX_SIM_SOURCES ${CMAKE_SOURCE_DIR}/src/frame/log_text.cpp)
add_library(talvex_sim SHARED ${TALVEX_SIM_SOURCES})
target_include_directories(talvex_sim PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_link_libraries(talvex_sim PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
set_target_properties(talvex_sim PROPERTIES OUTPUT_NAME talvex_sim)

# The module's objects, shared by the module itself and by the unit tests.
add_library(talvex_module_objects OBJECT ${TALVEX_MODULE_SOURCES} ${TALVEX_EMBED_SOURCES})
target_include_directories(talvex_module_objects PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
# Hidden symbols and no unique globals: each copy binds to itself and unloads cleanly.
target_compile_options(talvex_module_objects PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden -fno-gnu-unique)

# No SONAME: two copies under different file names must load as two modules.
add_library(talvex-duskmere MODULE $<TARGET_OBJECTS:talvex_module_objects>)
set_target_properties(talvex-duskmere PROPERTIES PREFIX "" NO_SONAME ON)
target_link_libraries(talvex-duskmere PRIVATE talvex_sim)
target_link_options(talvex-duskmere PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)

add_executable(talvex-sim ${CMAKE_SOURCE_DIR}/sim/talvex_sim_main.cpp)
target_link_libraries(talvex-sim PRIVATE talvex_sim)

# Pictures of the overlay page: a real ImGui (Debian's libimgui-dev) behind the host's
# table, rasterised in software and written with stb.
find_package(PkgConfig REQUIRED)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
file(GLOB TALVEX_RENDER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/render/*.cpp)
# The Direct3D renderer's files (d3d_*) are built by cmake/shaders.cmake, beside vkd3d.
list(FILTER TALVEX_RENDER_SOURCES EXCLUDE REGEX "/d3d_[^/]*$")
add_library(talvex_sim_render STATIC ${TALVEX_RENDER_SOURCES})
target_link_libraries(talvex_sim_render PUBLIC talvex_sim PkgConfig::IMGUI stb)
target_link_libraries(talvex-sim PRIVATE talvex_sim_render)
add_dependencies(talvex-sim talvex-duskmere)

include(GoogleTest)
file(GLOB_RECURSE TALVEX_UNIT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp)
file(GLOB_RECURSE TALVEX_E2E_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*.cpp)

# Unit tests link the module's objects directly.
add_executable(talvex_unit_tests ${TALVEX_UNIT_TEST_SOURCES} ${CMAKE_SOURCE_DIR}/tests/unit_main.cpp)
target_link_libraries(talvex_unit_tests PRIVATE talvex_module_objects talvex_sim talvex_sim_render GTest::gtest GTest::gmock)
target_include_directories(talvex_unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
gtest_discover_tests(talvex_unit_tests DISCOVERY_TIMEOUT 60)

# End-to-end tests load the built module through the simulated process, as the host does.
# Upgrade targets are plain records that tests hand to the module's tables, built from the
# module's own source.
add_executable(talvex_e2e_tests ${TALVEX_E2E_TEST_SOURCES} ${CMAKE_SOURCE_DIR}/src/utils/resource/upgrade_target.cpp
               ${CMAKE_SOURCE_DIR}/src/base/heap.cpp)
target_link_libraries(talvex_e2e_tests PRIVATE talvex_sim GTest::gtest GTest::gmock GTest::gtest_main)
target_include_directories(talvex_e2e_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(talvex_e2e_tests PRIVATE
  TALVEX_MODULE_PATH="$<TARGET_FILE:talvex-duskmere>"
  TALVEX_SIM_PATH="$<TARGET_FILE:talvex-sim>")
add_dependencies(talvex_e2e_tests talvex-duskmere talvex-sim)
gtest_discover_tests(talvex_e2e_tests DISCOVERY_TIMEOUT 60)

# Small add-ons with settings lists of their own, for the CLI checks of the settings'
# persistence (settings) and of the settings page (overlay: a row of every value type).
file(GLOB TALVEX_SETTINGS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/utils/settings/*.cpp)
foreach(f settings overlay)
  add_library(talvex-${f}-fixture MODULE ${CMAKE_SOURCE_DIR}/tests/cli/${f}_addon.cpp
              ${TALVEX_SETTINGS_SOURCES} ${CMAKE_SOURCE_DIR}/src/frame/host.cpp)
  target_include_directories(talvex-${f}-fixture PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(talvex-${f}-fixture PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden -fno-gnu-unique)
  set_target_properties(talvex-${f}-fixture PROPERTIES PREFIX "" NO_SONAME ON)
  target_link_libraries(talvex-${f}-fixture PRIVATE talvex_sim)
  target_link_options(talvex-${f}-fixture PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
endforeach()

# Command-line checks of talvex-sim's output; arguments: talvex-sim, the module, the
# settings fixture, the overlay fixture.
file(GLOB TALVEX_CLI_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/cli/*.sh)
foreach(t ${TALVEX_CLI_TESTS})
  get_filename_component(n ${t} NAME_WE)
  add_test(NAME cli.${n} COMMAND bash ${t} $<TARGET_FILE:talvex-sim> $<TARGET_FILE:talvex-duskmere>
           $<TARGET_FILE:talvex-settings-fixture> $<TARGET_FILE:talvex-overlay-fixture>)
endforeach()

# Benchmarks build with the tests but are run by hand (see README).
file(GLOB TALVEX_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
find_package(benchmark QUIET)
find_package(ZLIB QUIET)
if(benchmark_FOUND AND ZLIB_FOUND)
  foreach(b ${TALVEX_BENCH_SOURCES})
    get_filename_component(n ${b} NAME_WE)
    add_executable(bench_${n} ${b})
    target_link_libraries(bench_${n} PRIVATE talvex_module_objects talvex_sim benchmark::benchmark ZLIB::ZLIB)
    # Baselines call through host interfaces as the module does: a guessed target inlined
    # behind a vtable compare would time an increment instead of the call.
    target_compile_options(bench_${n} PRIVATE -fno-devirtualize-speculatively)
  endforeach()
  # The frame bench loads the built module as the host does.
  target_compile_definitions(bench_frame_bench PRIVATE TALVEX_MODULE_PATH="$<TARGET_FILE:talvex-duskmere>")
  add_dependencies(bench_frame_bench talvex-duskmere)
endif()
include(cmake/shaders.cmake)

# The store test module: the frame and the building blocks with a test utility of its own,
# loaded in several copies by the end-to-end tests of the shared stores.
file(GLOB TALVEX_STORE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/frame/*.cpp
     ${CMAKE_SOURCE_DIR}/src/base/*.cpp ${CMAKE_SOURCE_DIR}/tests/store_module/*.cpp)
list(REMOVE_ITEM TALVEX_STORE_TEST_SOURCES ${CMAKE_SOURCE_DIR}/src/frame/main.cpp)
add_library(talvex-store-test MODULE ${TALVEX_STORE_TEST_SOURCES})
target_include_directories(talvex-store-test PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(talvex-store-test PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden -fno-gnu-unique)
set_target_properties(talvex-store-test PROPERTIES PREFIX "" NO_SONAME ON)
target_link_libraries(talvex-store-test PRIVATE talvex_sim)
target_link_options(talvex-store-test PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
target_compile_definitions(talvex_e2e_tests PRIVATE TALVEX_STORE_TEST_MODULE_PATH="$<TARGET_FILE:talvex-store-test>")
add_dependencies(talvex_e2e_tests talvex-store-test)

# The framework fixture: the framework's sources with an entry of their own and no game,
# built like the module, loaded alone and beside it by the end-to-end tests.
include(${CMAKE_SOURCE_DIR}/tests/framework_addon/sources.cmake)
add_library(talvex-framework-fixture MODULE ${TALVEX_FRAMEWORK_FIXTURE_SOURCES})
target_include_directories(talvex-framework-fixture PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_compile_options(talvex-framework-fixture PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden -fno-gnu-unique)
set_target_properties(talvex-framework-fixture PROPERTIES PREFIX "" NO_SONAME ON)
target_link_libraries(talvex-framework-fixture PRIVATE talvex_sim)
target_link_options(talvex-framework-fixture PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
target_compile_definitions(talvex_e2e_tests PRIVATE
  TALVEX_FRAMEWORK_FIXTURE_PATH="$<TARGET_FILE:talvex-framework-fixture>")
add_dependencies(talvex_e2e_tests talvex-framework-fixture)

# The game scripts of tests/scripts/ against their expected traces.
add_test(NAME scripts COMMAND bash ${CMAKE_SOURCE_DIR}/tests/scripts/run.sh $<TARGET_FILE:talvex-sim>
         $<TARGET_FILE:talvex-duskmere> $<TARGET_FILE:talvex-framework-fixture>)

