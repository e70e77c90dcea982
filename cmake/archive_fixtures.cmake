# The zip fixtures of tests/fixtures/archive, embedded in a generated source
# so that the tests read them from memory in both trees (also under Wine).
set(VELMOR_ARCHIVE_FIXTURES_CPP ${CMAKE_BINARY_DIR}/archive_fixtures.cpp)
file(GLOB VELMOR_ARCHIVE_FIXTURES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fixtures/archive/*.zip)
string(REPLACE ";" "|" VELMOR_ARCHIVE_FIXTURE_LIST "${VELMOR_ARCHIVE_FIXTURES}")
add_custom_command(OUTPUT ${VELMOR_ARCHIVE_FIXTURES_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${VELMOR_ARCHIVE_FIXTURES_CPP} -DFIXTURES=${VELMOR_ARCHIVE_FIXTURE_LIST}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_fixtures.cmake
  VERBATIM
  DEPENDS ${VELMOR_ARCHIVE_FIXTURES} ${CMAKE_SOURCE_DIR}/cmake/embed_fixtures.cmake)
