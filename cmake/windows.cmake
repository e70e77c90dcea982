# The Windows tree: the product, and the tests that run it under Wine.
enable_language(RC)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# Everything links statically: nothing but the system's DLLs beside the exe.
if(MSVC)
  set(CMAKE_MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
  # The manifest comes from the resource script.
  add_link_options(/MANIFEST:NO)
  set(VELMOR_UNICODE_ENTRY "")
else()
  add_link_options(-static -static-libgcc -static-libstdc++)
  set(VELMOR_UNICODE_ENTRY -municode)
endif()
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)

add_library(velmor_win32 STATIC ${CMAKE_SOURCE_DIR}/platform/win32/win32_platform.cpp)
target_link_libraries(velmor_win32 PUBLIC velmor_core ole32 oleaut32 shell32 uuid user32)

set(VELMOR_RC ${CMAKE_BINARY_DIR}/VelmorUpdater.rc)
configure_file(${CMAKE_SOURCE_DIR}/app/resources/VelmorUpdater.rc.in ${VELMOR_RC} @ONLY)

add_executable(VelmorUpdater WIN32 ${CMAKE_SOURCE_DIR}/platform/win32/entry.cpp ${VELMOR_RC})
target_link_libraries(VelmorUpdater PRIVATE velmor_win32)
target_link_options(VelmorUpdater PRIVATE ${VELMOR_UNICODE_ENTRY})

# GoogleTest from Debian's source package, built for Windows.
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(VELMOR_WINE_ENV "VELMOR_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix" "WINEDEBUG=-all"
  "WINEDLLOVERRIDES=winemenubuilder.exe=d")

# The unit tests again, as a Windows program: the logic built by mingw.
file(GLOB VELMOR_UNIT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/native/*.cpp)
add_executable(velmor_unit_tests ${VELMOR_UNIT_TEST_SOURCES})
target_link_libraries(velmor_unit_tests PRIVATE velmor_fake gtest gtest_main)
add_test(NAME unit_tests_under_wine COMMAND velmor_unit_tests)

# Helper programs the scenarios start.
file(GLOB VELMOR_HELPER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/helpers/*.cpp)
foreach(source ${VELMOR_HELPER_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE user32 shell32 ole32 uuid)
  target_link_options(${name} PRIVATE ${VELMOR_UNICODE_ENTRY})
  list(APPEND VELMOR_HELPERS ${name})
endforeach()

# Scenarios: the real VelmorUpdater.exe against real files and processes.
file(GLOB VELMOR_WINE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/wine/*.cpp)
add_executable(velmor_wine_tests ${VELMOR_WINE_TEST_SOURCES})
target_include_directories(velmor_wine_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(velmor_wine_tests PRIVATE gtest gtest_main user32 shell32 ole32 uuid)
add_dependencies(velmor_wine_tests VelmorUpdater ${VELMOR_HELPERS})
add_test(NAME scenarios_under_wine COMMAND velmor_wine_tests)

set_tests_properties(unit_tests_under_wine scenarios_under_wine PROPERTIES
  ENVIRONMENT "${VELMOR_WINE_ENV}" TIMEOUT 900)
