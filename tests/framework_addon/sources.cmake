# The framework fixture's sources: the module's sources without the game and without the
# module's entry, beside the fixture's own files, and the embedded shaders, whose proxy pass
# the fixture's device_proxy key hands the swap-chain mod.
file(GLOB TALVEX_FRAMEWORK_FIXTURE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/framework_addon/*.cpp)
foreach(_source ${TALVEX_MODULE_SOURCES})
  string(FIND "${_source}" "${CMAKE_SOURCE_DIR}/src/game/" _in_game)
  if(_in_game EQUAL 0 OR _source STREQUAL "${CMAKE_SOURCE_DIR}/src/frame/main.cpp")
    continue()
  endif()
  list(APPEND TALVEX_FRAMEWORK_FIXTURE_SOURCES ${_source})
endforeach()
list(APPEND TALVEX_FRAMEWORK_FIXTURE_SOURCES ${TALVEX_EMBED_SOURCES})
