# libFuzzer targets: tests/fuzz/<name>_fuzz.cpp, each with its seed corpus in
# tests/fuzz/<name>_fuzz/ and its dictionary tests/fuzz/<name>_fuzz.dict.
file(GLOB VELMOR_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
foreach(source ${VELMOR_FUZZ_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE velmor_fake)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endforeach()
