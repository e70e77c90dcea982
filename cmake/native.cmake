# The native tree: unit tests against the fake platform, benchmarks.
find_package(GTest REQUIRED)
include(GoogleTest)

file(GLOB VELMOR_UNIT_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/native/*.cpp)
include(cmake/archive_fixtures.cmake)
add_executable(velmor_unit_tests ${VELMOR_UNIT_TEST_SOURCES} ${VELMOR_ARCHIVE_FIXTURES_CPP})
target_include_directories(velmor_unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(velmor_unit_tests PRIVATE velmor_checker velmor_fake GTest::gtest GTest::gtest_main)
gtest_discover_tests(velmor_unit_tests DISCOVERY_TIMEOUT 60)

# Product includes point downwards only: app, services, platform; and the
# product code is formatted (both once, not again in the sanitizer tree).
if(NOT VELMOR_SANITIZE)
  add_test(NAME includes_point_downwards
    COMMAND bash ${CMAKE_SOURCE_DIR}/tools/check_includes.sh ${CMAKE_SOURCE_DIR})
  add_test(NAME product_code_is_formatted COMMAND bash ${CMAKE_SOURCE_DIR}/tools/check_format.sh)
endif()

add_executable(velmor-queue ${CMAKE_SOURCE_DIR}/tools/velmor_queue/main.cpp)
target_link_libraries(velmor-queue PRIVATE velmor_checker)
target_compile_options(velmor-queue PRIVATE ${VELMOR_PRODUCT_WARNINGS})
# The package ships this checker for Linux build machines: one file, as the
# Windows programs are, needing no library of the machine it was built on.
if(NOT VELMOR_SANITIZE AND NOT VELMOR_FUZZ)
  target_link_options(velmor-queue PRIVATE -static -s)
endif()

find_package(benchmark QUIET)
if(benchmark_FOUND)
  file(GLOB VELMOR_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/bench/*_bench.cpp)
  foreach(source ${VELMOR_BENCH_SOURCES})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE velmor_fake benchmark::benchmark)
  endforeach()
endif()

# The side-by-side table of make bench: a plain program that runs the tools
# it compares with as child processes.
add_executable(archive_extraction_table ${CMAKE_SOURCE_DIR}/tests/bench/archive_extraction_table.cpp)
target_link_libraries(archive_extraction_table PRIVATE velmor_core)
# libdeflate is a peer of the in-memory table where the tree has it.
find_library(VELMOR_LIBDEFLATE deflate)
find_path(VELMOR_LIBDEFLATE_INCLUDE libdeflate.h)
if(VELMOR_LIBDEFLATE AND VELMOR_LIBDEFLATE_INCLUDE)
  target_include_directories(archive_extraction_table PRIVATE ${VELMOR_LIBDEFLATE_INCLUDE})
  target_link_libraries(archive_extraction_table PRIVATE ${VELMOR_LIBDEFLATE})
  target_compile_definitions(archive_extraction_table PRIVATE VELMOR_HAVE_LIBDEFLATE)
endif()

if(VELMOR_FUZZ)
  include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)
endif()

# The queue writer's language level: a C++14 compile stops at its own
# message, a C++17 one is clean.
foreach(standard 14 17)
  add_test(NAME update_queue_header_cxx${standard}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++${standard} -fsyntax-only -Wall -Wextra -Wshadow
      -Wconversion -Wsign-conversion -Werror -x c++ -include ${CMAKE_SOURCE_DIR}/include/velmor/update_queue.h /dev/null)
endforeach()
set_tests_properties(update_queue_header_cxx14 PROPERTIES
  PASS_REGULAR_EXPRESSION "needs C\\+\\+17 or later: compile with -std=c\\+\\+17")

# The fleet simulation: machines generated from seeds over the fake, checked
# against invariants. make test runs its fixed seeds; make fleet the rest.
add_library(velmor_fleet STATIC ${CMAKE_SOURCE_DIR}/tests/fleet/fleet_case.cpp
  ${CMAKE_SOURCE_DIR}/tests/fleet/fleet_run.cpp ${CMAKE_SOURCE_DIR}/tests/native/archive_zip_builder.cpp
  ${VELMOR_ARCHIVE_FIXTURES_CPP})
target_link_libraries(velmor_fleet PUBLIC velmor_fake ZLIB::ZLIB)
add_executable(fleet ${CMAKE_SOURCE_DIR}/tests/fleet/fleet_main.cpp)
target_link_libraries(fleet PRIVATE velmor_fleet)
add_executable(fleet_tests ${CMAKE_SOURCE_DIR}/tests/fleet/fleet_test.cpp)
target_link_libraries(fleet_tests PRIVATE velmor_fleet GTest::gtest GTest::gtest_main)
gtest_discover_tests(fleet_tests DISCOVERY_TIMEOUT 60)
