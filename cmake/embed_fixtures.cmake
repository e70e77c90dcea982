# cmake -DOUT=file.cpp -DFIXTURES=a.zip|b.zip -P embed_fixtures.cmake
string(REPLACE "|" ";" FIXTURES "${FIXTURES}")
set(body "#include \"tests/native/archive_fixtures.h\"\n\n#include <map>\n\nnamespace velmor::test {\n\nnamespace {\n")
set(table "")
set(index 0)
foreach(fixture ${FIXTURES})
  get_filename_component(name ${fixture} NAME)
  file(READ ${fixture} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char Fixture${index}[] = {${bytes} 0};\n")
  string(APPEND table "      {\"${name}\", std::string(Fixture${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nstd::string ArchiveFixture(const std::string& name) {\n"
  "  static const std::map<std::string, std::string> fixtures = {\n${table}  };\n"
  "  auto it = fixtures.find(name);\n  return it == fixtures.end() ? std::string() : it->second;\n}\n\n"
  "}  // namespace velmor::test\n")
file(WRITE ${OUT} "${body}")
