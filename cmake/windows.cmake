# Windows product build: talvex-duskmere.addon64, a static 64-bit PE DLL.
add_library(talvex-duskmere SHARED ${TALVEX_MODULE_SOURCES} ${TALVEX_EMBED_SOURCES})
target_include_directories(talvex-duskmere PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
set_target_properties(talvex-duskmere PROPERTIES PREFIX "" SUFFIX ".addon64")
target_link_options(talvex-duskmere PRIVATE -static -static-libgcc -static-libstdc++)
# DXGI interface ids (data only, linked in).
target_link_libraries(talvex-duskmere PRIVATE dxguid)

# GoogleTest from Debian's source package, built with the cross compiler.
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The Windows test host: the portable simulated host in an executable that exports the
# host functions and loads the real .addon64 with LoadLibraryW.
file(GLOB TALVEX_HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/host/*.cpp ${CMAKE_SOURCE_DIR}/sim/windows/*.cpp)
list(APPEND TALVEX_HOST_SOURCES ${CMAKE_SOURCE_DIR}/src/frame/log_text.cpp)
file(GLOB_RECURSE TALVEX_WIN_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/*.cpp)
add_executable(talvex_windows_tests ${TALVEX_HOST_SOURCES} ${CMAKE_SOURCE_DIR}/sim/process/dxgi.cpp ${CMAKE_SOURCE_DIR}/sim/process/natives.cpp ${TALVEX_WIN_TEST_SOURCES})
target_include_directories(talvex_windows_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(talvex_windows_tests PRIVATE TALVEX_WINDOWS_TEST_HOST=1)
target_link_libraries(talvex_windows_tests PRIVATE gtest gmock dxguid)
target_link_options(talvex_windows_tests PRIVATE -static -static-libgcc -static-libstdc++)
add_dependencies(talvex_windows_tests talvex-duskmere)
add_test(NAME windows.host COMMAND ${TALVEX_WINE} $<TARGET_FILE:talvex_windows_tests>
         WORKING_DIRECTORY $<TARGET_FILE_DIR:talvex-duskmere>)
target_link_libraries(talvex_windows_tests PRIVATE gtest_main)

# The product exports only what the host reads and imports only the system DLLs.
add_test(NAME windows.exports COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/check_exports.sh $<TARGET_FILE:talvex-duskmere>)

# The store test DLL: the frame and the building blocks with a test utility of its own,
# loaded in several copies by the Windows store tests.
file(GLOB TALVEX_STORE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/frame/*.cpp
     ${CMAKE_SOURCE_DIR}/src/base/*.cpp ${CMAKE_SOURCE_DIR}/tests/store_module/*.cpp)
list(REMOVE_ITEM TALVEX_STORE_TEST_SOURCES ${CMAKE_SOURCE_DIR}/src/frame/main.cpp)
add_library(talvex-store-test SHARED ${TALVEX_STORE_TEST_SOURCES})
target_include_directories(talvex-store-test PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
set_target_properties(talvex-store-test PROPERTIES PREFIX "" SUFFIX ".dll"
                      RUNTIME_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:talvex-duskmere>)
target_link_options(talvex-store-test PRIVATE -static -static-libgcc -static-libstdc++)
add_dependencies(talvex_windows_tests talvex-store-test)

# The framework fixture: the framework's sources with an entry of their own and no game,
# built like the product and put beside it, where the Windows tests load it.
include(${CMAKE_SOURCE_DIR}/tests/framework_addon/sources.cmake)
add_library(talvex-framework-fixture SHARED ${TALVEX_FRAMEWORK_FIXTURE_SOURCES})
target_include_directories(talvex-framework-fixture PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
set_target_properties(talvex-framework-fixture PROPERTIES PREFIX "" SUFFIX ".addon64"
                      RUNTIME_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:talvex-duskmere>)
target_link_options(talvex-framework-fixture PRIVATE -static -static-libgcc -static-libstdc++)
target_link_libraries(talvex-framework-fixture PRIVATE dxguid)
add_dependencies(talvex_windows_tests talvex-framework-fixture)
# Like the product, it exports only NAME and DESCRIPTION.
add_test(NAME windows.exports.framework-fixture COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/check_exports.sh
         $<TARGET_FILE:talvex-framework-fixture> "TalvexFixtureProxyPass TalvexFixtureState")

# talvex-sim for Windows: the game scripts against the real .addon64 under wine, beside it.
add_executable(talvex-sim ${TALVEX_HOST_SOURCES} ${CMAKE_SOURCE_DIR}/sim/process/dxgi.cpp ${CMAKE_SOURCE_DIR}/sim/process/natives.cpp
               ${CMAKE_SOURCE_DIR}/sim/talvex_sim_windows.cpp)
target_include_directories(talvex-sim PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_compile_definitions(talvex-sim PRIVATE TALVEX_WINDOWS_TEST_HOST=1)
target_link_libraries(talvex-sim PRIVATE dxguid)
target_link_options(talvex-sim PRIVATE -static -static-libgcc -static-libstdc++)
set_target_properties(talvex-sim PROPERTIES RUNTIME_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:talvex-duskmere>)
add_dependencies(talvex-sim talvex-duskmere talvex-framework-fixture)
# The same game scripts against the real DLL under wine: the Linux traces, module names aside.
add_test(NAME windows.scripts COMMAND bash ${CMAKE_SOURCE_DIR}/tests/scripts/run.sh --windows
         "${TALVEX_WINE} $<TARGET_FILE:talvex-sim>" $<TARGET_FILE:talvex-duskmere>
         $<TARGET_FILE:talvex-framework-fixture>)
