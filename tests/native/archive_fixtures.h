// The committed zip fixtures (made by tests/fixtures/archive/make_fixtures.py
// with Info-ZIP zip, 7-Zip, bsdtar and Python's zipfile), embedded at build
// time.
#pragma once

#include <string>

namespace velmor::test {

// The fixture's bytes; empty for an unknown name.
std::string ArchiveFixture(const std::string& name);

}  // namespace velmor::test
