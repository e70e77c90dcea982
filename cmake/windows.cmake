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
  # Reproducible: no link time in the PE header, no build paths in objects.
  add_link_options(-Wl,--no-insert-timestamp)
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
  set(VELMOR_UNICODE_ENTRY -municode)
  set(VELMOR_SHIPPED_LINK_OPTIONS -s)  # the shipped programs carry no symbols
endif()
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)

# The loader resolves the program's own imports before its entry point, so
# only the PE header can keep their dependencies to the system directory
# (LOAD_LIBRARY_SEARCH_SYSTEM32), where the linker can write it.
include(CheckLinkerFlag)
if(MSVC)
  set(VELMOR_DEPENDENT_LOAD_FLAG_CANDIDATE /DEPENDENTLOADFLAG:0x800)
else()
  set(VELMOR_DEPENDENT_LOAD_FLAG_CANDIDATE -Wl,--dependent-load-flag=0x800)
endif()
check_linker_flag(CXX ${VELMOR_DEPENDENT_LOAD_FLAG_CANDIDATE} VELMOR_HAS_DEPENDENT_LOAD_FLAG)
if(VELMOR_HAS_DEPENDENT_LOAD_FLAG)
  set(VELMOR_DEPENDENT_LOAD_FLAG ${VELMOR_DEPENDENT_LOAD_FLAG_CANDIDATE})
endif()

add_library(velmor_win32 STATIC ${CMAKE_SOURCE_DIR}/platform/win32/win32_platform.cpp
  ${CMAKE_SOURCE_DIR}/platform/win32/progress_window.cpp)
# The common controls are loaded by the progress window when it shows, not
# imported: a silent run never maps them.
target_link_libraries(velmor_win32 PUBLIC velmor_core ole32 oleaut32 shell32 uuid user32 gdi32
  advapi32)
target_compile_options(velmor_win32 PRIVATE ${VELMOR_PRODUCT_WARNINGS})

# Two updaters from the same sources and resources: VelmorUpdater.exe asks
# for administrator rights, VelmorUpdater-user.exe (per-user installs) runs
# with its caller's. The user manifest's level is padded to the length of the
# other, so the two programs differ in those bytes alone.
set(VELMOR_ADMIN_MANIFEST ${CMAKE_SOURCE_DIR}/app/resources/VelmorUpdater.manifest)
set(VELMOR_CONTROLS_MANIFEST ${CMAKE_SOURCE_DIR}/app/resources/CommonControls.manifest)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELMOR_CONTROLS_MANIFEST})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELMOR_ADMIN_MANIFEST})
file(READ ${VELMOR_ADMIN_MANIFEST} VELMOR_MANIFEST_TEXT)
string(REPLACE "level=\"requireAdministrator\"" "level=\"asInvoker\"           "
  VELMOR_MANIFEST_TEXT "${VELMOR_MANIFEST_TEXT}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/VelmorUpdater-user.manifest
  CONTENT "${VELMOR_MANIFEST_TEXT}" @ONLY)
foreach(updater VelmorUpdater VelmorUpdater-user)
  if(updater STREQUAL VelmorUpdater)
    set(VELMOR_MANIFEST ${VELMOR_ADMIN_MANIFEST})
  else()
    set(VELMOR_MANIFEST ${CMAKE_BINARY_DIR}/VelmorUpdater-user.manifest)
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/app/resources/VelmorUpdater.rc.in
    ${CMAKE_BINARY_DIR}/${updater}.rc @ONLY)
  add_executable(${updater} WIN32 ${CMAKE_SOURCE_DIR}/platform/win32/entry.cpp
    ${CMAKE_BINARY_DIR}/${updater}.rc)
  target_link_libraries(${updater} PRIVATE velmor_win32)
  target_compile_options(${updater} PRIVATE ${VELMOR_PRODUCT_WARNINGS})
  target_link_options(${updater} PRIVATE ${VELMOR_UNICODE_ENTRY} ${VELMOR_SHIPPED_LINK_OPTIONS}
    ${VELMOR_DEPENDENT_LOAD_FLAG})
endforeach()

# The queue checker, a console program on the system's own platform.
add_executable(velmor-queue ${CMAKE_SOURCE_DIR}/tools/velmor_queue/main.cpp)
target_link_libraries(velmor-queue PRIVATE velmor_checker velmor_win32)
target_compile_options(velmor-queue PRIVATE ${VELMOR_PRODUCT_WARNINGS})
target_link_options(velmor-queue PRIVATE ${VELMOR_UNICODE_ENTRY} ${VELMOR_SHIPPED_LINK_OPTIONS})

# GoogleTest from Debian's source package, built for Windows; on Windows,
# point VELMOR_GTEST_SOURCE at a GoogleTest source tree.
set(VELMOR_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources, for the test programs")
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${VELMOR_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# One Wine prefix can serve the 64-bit and the 32-bit tree. Each test below
# runs in a copy of its own (its own Wine server, so killing by name and the
# desktop stay apart), and the scenarios run in VELMOR_WINE_SHARDS parts side
# by side (googletest's sharding). tests/wine/run_wine_suites.sh prepares one
# prefix, copies it to every prefix listed in wine_prefixes.txt and runs ctest.
set(VELMOR_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Wine prefix of the tests")
set(VELMOR_WINE_SHARDS 6 CACHE STRING "Parts the Wine scenarios run in, side by side")
set(VELMOR_WINE_ENV "WINEDEBUG=-all" "WINEDLLOVERRIDES=winemenubuilder.exe=d")
set(VELMOR_WINE_PREFIXES "")
function(velmor_wine_test name)
  cmake_parse_arguments(PARSE_ARGV 1 wine "" "PREFIX;TIMEOUT" "ENV;COMMAND")
  set(prefix ${VELMOR_WINEPREFIX}-${wine_PREFIX})
  set(environment ${VELMOR_WINE_ENV} VELMOR_WINEPREFIX=${prefix} ${wine_ENV})
  add_test(NAME ${name} COMMAND ${wine_COMMAND})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${wine_TIMEOUT} ENVIRONMENT "${environment}")
  set(VELMOR_WINE_PREFIXES ${VELMOR_WINE_PREFIXES} ${prefix} PARENT_SCOPE)
endfunction()

# The unit tests again, as a Windows program: the logic built by mingw.
file(GLOB VELMOR_UNIT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/native/*.cpp)
include(cmake/archive_fixtures.cmake)
add_executable(velmor_unit_tests ${VELMOR_UNIT_TEST_SOURCES} ${VELMOR_ARCHIVE_FIXTURES_CPP})
target_include_directories(velmor_unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/include)
# The platform contract runs over the real platform too, with the stand-in
# main program as the running program.
target_link_libraries(velmor_unit_tests PRIVATE velmor_checker velmor_fake velmor_win32 gtest gtest_main)
velmor_wine_test(unit_tests_under_wine PREFIX unit TIMEOUT 900 COMMAND velmor_unit_tests)

# Helper programs the scenarios start.
file(GLOB VELMOR_HELPER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/helpers/*.cpp)
foreach(source ${VELMOR_HELPER_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE user32 shell32 ole32 uuid)
  target_link_options(${name} PRIVATE ${VELMOR_UNICODE_ENTRY})
  list(APPEND VELMOR_HELPERS ${name})
endforeach()

# A DLL that leaves a marker when it is loaded, planted beside the updater
# under the names of the DLLs its runs load.
add_library(planted_dll SHARED ${CMAKE_SOURCE_DIR}/tests/planted/planted_dll.cpp)
set_target_properties(planted_dll PROPERTIES PREFIX "")
list(APPEND VELMOR_HELPERS planted_dll)

# Scenarios: the real VelmorUpdater.exe against real files and processes.
file(GLOB VELMOR_WINE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/wine/*.cpp)
# The archive scenarios build their zips with the unit tests' builder.
add_executable(velmor_wine_tests ${VELMOR_WINE_TEST_SOURCES} ${VELMOR_ARCHIVE_FIXTURES_CPP}
  ${CMAKE_SOURCE_DIR}/tests/native/archive_zip_builder.cpp)
target_include_directories(velmor_wine_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(velmor_wine_tests PRIVATE gtest gtest_main user32 gdi32 shell32 ole32 uuid
  ZLIB::ZLIB)
add_dependencies(velmor_wine_tests VelmorUpdater VelmorUpdater-user velmor-queue ${VELMOR_HELPERS})
add_dependencies(velmor_unit_tests standin_main file_holder)
math(EXPR last_shard "${VELMOR_WINE_SHARDS} - 1")
foreach(shard RANGE ${last_shard})
  velmor_wine_test(scenarios_under_wine_${shard} PREFIX ${shard} TIMEOUT 900
    ENV GTEST_TOTAL_SHARDS=${VELMOR_WINE_SHARDS} GTEST_SHARD_INDEX=${shard}
    COMMAND velmor_wine_tests)
endforeach()
# Names in code page 936 need a Chinese locale for the whole process tree.
velmor_wine_test(archive_936_under_wine PREFIX 936 TIMEOUT 300
  ENV LC_ALL=zh_CN.UTF-8 VELMOR_EXPECT_CP936=1
  COMMAND velmor_wine_tests --gtest_filter=ArchiveScenario936.*)
# And queues in code page 932 a Japanese one.
velmor_wine_test(code_page_932_under_wine PREFIX 932 TIMEOUT 300
  ENV LC_ALL=ja_JP.UTF-8 VELMOR_EXPECT_CP932=1
  COMMAND velmor_wine_tests --gtest_filter=Scenario932.*)
list(JOIN VELMOR_WINE_PREFIXES "\n" prefixes)
file(WRITE ${CMAKE_BINARY_DIR}/wine_prefixes.txt "${prefixes}\n")
