// The zip engine over memory: archives made by the tools people use, zip64,
// the name decoding rules, and damaged archives.
#include <gtest/gtest.h>

#include <map>

#include "platform/errors.h"
#include "services/archive/zip_reader.h"
#include "tests/fake/fake_platform.h"
#include "tests/native/archive_fixtures.h"
#include "tests/native/archive_memory.h"
#include "tests/native/archive_zip_builder.h"

namespace velmor::test {
namespace {

// Mirrors generated() of tests/fixtures/archive/make_fixtures.py.
std::string GeneratedData(std::size_t size, uint64_t seed) {
  // The same size and seed give the same bytes each time, since unsigned arithmetic wraps at 2^64.
  // Any change to the constants or to the order of the steps breaks the match with the stored
  // fixtures.
  std::string out;
  uint64_t state = seed;
  while (out.size() < size) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const uint64_t r = state >> 33;
    // Copies start only after 70000 bytes, so a distance of up to 65536 cannot reach back before
    // the start. Shorter output, such as the 20000 bytes of data.bin, is made of the letters a to
    // g alone.
    if (out.size() > 70000 && r % 4 == 0) {
      // Distances run from 1 to 65536 and lengths from 3 to 302. Plain Deflate stops at 32768 and
      // 258, so long output gives Deflate64 matches that only it can express.
      const std::size_t back = 1 + (r >> 3) % 65536, length = 3 + (r >> 20) % 300;
      // Byte by byte, because the copy may read what it has just written: with back 1 it repeats
      // the last byte length times.
      for (std::size_t i = 0; i < length; ++i) out += out[out.size() - back];
    } else {
      out += static_cast<char>(97 + r % 7);
    }
  }
  // The last copy may run up to 301 bytes past the size asked for.
  out.resize(size);
  return out;
}

std::string Repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Tests build or load an archive, pass it to Extract and then look at Sink. Extract does not reset
// Sink, so a loop over several archives that checks it must assign a new one each time round.
class ZipReaderTest : public ::testing::Test {
 protected:
  // The code page is read when Decoder() is called, so a test must set Fake.AnsiCodePage before it
  // calls Extract. The lambda holds this, so the decoder must not outlive the fixture.
  TNameDecoder Decoder() {
    return {Fake.AnsiCodePage, [this](uint32_t codePage, const std::string& bytes) {
              return Fake.MultiByteToWideChar(codePage, bytes);
            }};
  }
  // Extracts into Sink; the error's message, or empty when all went well.
  std::string Extract(const std::string& archive) {
    // Sink belongs to the fixture, not to this block, so what was written before an error can
    // still be checked after it.
    try {
      TMemorySource source(archive);
      TZipReader reader(source, Decoder());
      reader.ExtractAll(Sink);
    } catch (const TRunError& error) {
      // A wrong kind is recorded as a failure, but the message is still returned for the caller to
      // compare.
      EXPECT_EQ(error.Kind(), TErrorKind::ekArchive);
      return error.what();
    }
    return {};
  }

  fake::TFakePlatform Fake;
  TRecordingSink Sink;
};

// Info-ZIP zip, 7-Zip, bsdtar ("./" before every name) and Python's zipfile
// (directories marked by their DOS attribute alone; a zip in the comment;
// the last entry's comment ending like a zip64 locator).
TEST_F(ZipReaderTest, ExtractsTheArchivesOfCommonTools) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  const std::map<std::string, std::string> expected = {
      {"readme.txt", Repeated("VelmorUpdater fixture\r\n", 40)},
      {"docs\\a.txt", Repeated(bytes, 8)},
      {"docs\\deep\\empty.txt", ""},
      {"docs\\deep\\data.bin", GeneratedData(20000, 7)},
  };
  for (const char* fixture : {"infozip_deflate.zip", "infozip_zip64.zip", "7z_deflate.zip",
                              "7z_deflate64.zip", "7z_stored.zip", "bsdtar_dot.zip",
                              "python_dos_directories.zip", "python_zip_in_comment.zip",
                              "python_locator_lookalike.zip"}) {
    SCOPED_TRACE(fixture);
    Sink = TRecordingSink();
    const std::string archive = ArchiveFixture(fixture);
    ASSERT_FALSE(archive.empty());
    EXPECT_EQ(Extract(archive), "");
    EXPECT_EQ(Sink.Files, expected);
    EXPECT_NE(std::find(Sink.Log.begin(), Sink.Log.end(), "dir docs\\deep"), Sink.Log.end());
  }
}

TEST_F(ZipReaderTest, Deflate64AgreesWith7ZipOnGeneratedData) {
  // 400000 bytes is well past the 70000 where GeneratedData begins to copy, so this data has the
  // long distances and lengths that data.bin lacks.
  EXPECT_EQ(Extract(ArchiveFixture("7z_deflate64_generated.zip")), "");
  EXPECT_EQ(Sink.Files["generated.bin"], GeneratedData(400000, 12345));
}

TEST_F(ZipReaderTest, WritesDirectoriesAndFilesInCentralDirectoryOrder) {
  // "a/" has an entry of its own, but "c/" and "c/d/" have none: the reader must make them from
  // the path of e.txt, the parent first.
  const std::string archive =
      BuildZip({{"a/", ""}, {"a/b.txt", "bee", 0}, {"c/d/e.txt", "e"}, {"c/d/f.txt", "f"}});
  EXPECT_EQ(Extract(archive), "");
  // The directories on the way are made once; "c/d" is not made again for f.
  EXPECT_EQ(Sink.Log,
            (std::vector<std::string>{"dir a", "file a\\b.txt", "close", "dir c", "dir c\\d",
                                      "file c\\d\\e.txt", "close", "file c\\d\\f.txt", "close"}));
  EXPECT_EQ(Sink.Files["a\\b.txt"], "bee");
}

struct TAttributeCase {
  const char* What;
  uint16_t MadeBy;
  uint32_t ExternalAttributes;
  bool bDirectory;
  std::string Data = "";
};

// Entries made on FAT or NTFS mark a directory by the attribute 0x10, Unix
// ones by S_IFDIR in the mode; the name has no "/" after it.
TEST_F(ZipReaderTest, TakesAnEntryMarkedAsADirectoryForOne) {
  const TAttributeCase cases[] = {
      {"MS-DOS", 0x0014, 0x10, true},
      {"Windows NTFS", 0x0A14, 0x10, true},
      {"made by 11", 0x0B14, 0x10, true},
      {"VFAT", 0x0E14, 0x10, true},
      {"MS-DOS, directory and archive bits", 0x0014, 0x30, true},
      {"Unix S_IFDIR", 0x031E, 0040755u << 16, true},
      {"MS-DOS, archive bit only", 0x0014, 0x20, false},
      {"Unix regular file with 0x10 in the DOS byte", 0x031E, 0100644u << 16 | 0x10, false},
      {"OS X, whose attributes are not read", 0x1314, 0x10, false},
      // With data it is a file: the data must not be lost.
      {"MS-DOS directory bit with data", 0x0014, 0x10, false, "payload"},
      {"NTFS directory bit with data", 0x0A14, 0x10, false, "payload"},
      {"Unix S_IFDIR with data", 0x031E, 0040755u << 16, false, "payload"},
  };
  for (const TAttributeCase& c : cases) {
    SCOPED_TRACE(c.What);
    Sink = TRecordingSink();
    TTestEntry old{"old", c.Data, 0};
    old.MadeBy = c.MadeBy;
    old.ExternalAttributes = c.ExternalAttributes;
    const std::string archive = BuildZip({old, {"old/x.txt", "x"}});
    if (c.bDirectory) {
      EXPECT_EQ(Extract(archive), "");
      EXPECT_EQ(Sink.Log, (std::vector<std::string>{"dir old", "file old\\x.txt", "close"}));
    } else {
      Extract(archive);
      EXPECT_EQ(Sink.Log.front(), "file old");
      EXPECT_EQ(Sink.Files["old"], c.Data);
    }
  }
}

// bsdtar writes "./", "./a/" and "./a/b.txt": "." is where it stands.
TEST_F(ZipReaderTest, SkipsDotComponents) {
  // "./" and "." name the destination itself and leave no line in the log; "./a/c/." makes the
  // directory a\c.
  EXPECT_EQ(Extract(BuildZip(
                {{"./", ""}, {"./a/", ""}, {"./a/./b.txt", "bee"}, {".", ""}, {"./a/c/.", ""}})),
            "");
  EXPECT_EQ(Sink.Log, (std::vector<std::string>{"dir a", "file a\\b.txt", "close", "dir a\\c"}));
  EXPECT_EQ(Sink.Files["a\\b.txt"], "bee");
}

// The comment may hold bytes that look like an end record, or a whole zip:
// the record taken is the one whose directory ends where it begins.
TEST_F(ZipReaderTest, TakesTheEndRecordWhoseDirectoryIsConsistent) {
  const std::string inner = BuildZip({{"inner.txt", "inner"}});
  // The positions after the content are Method, Compressed (unset), Flags, Extra and bZip64; the
  // true outside the entry list is bZip64End.
  const std::string innerZip64 =
      BuildArchive({{{"inner64.txt", "inner", 0, {}, 0, "", true}}, true});
  // The last case takes only the 22 bytes of inner's end record. Its directory offset and size add
  // up to its place within inner, which is not its place in the outer archive, so it must be
  // passed over.
  const std::pair<const char*, TTestArchive> cases[] = {
      {"a zip in the comment", {{{"outer.txt", "outer"}}, false, 0, inner}},
      {"a zip64 archive in the comment", {{{"outer.txt", "outer"}}, false, 0, innerZip64}},
      {"a zip in a zip64 archive's comment",
       {{{"outer.txt", "outer", 8, {}, 0, "", true}}, true, 0, inner}},
      {"an end record alone in the comment",
       {{{"outer.txt", "outer"}}, false, 0, inner.substr(inner.size() - 22)}},
  };
  for (const auto& [what, archive] : cases) {
    SCOPED_TRACE(what);
    Sink = TRecordingSink();
    const std::string bytes = BuildArchive(archive);
    EXPECT_EQ(Extract(bytes), "");
    EXPECT_EQ(Sink.Files, (std::map<std::string, std::string>{{"outer.txt", "outer"}}));
    TMemorySource source(bytes);
    // The offset is that of the classic end record, in the zip64 case too. It is 22 bytes long and
    // the comment follows it, so with a comment of 22 bytes it starts 44 before the end.
    EXPECT_EQ(FindEndRecord(source), bytes.size() - 22 - archive.Comment.size());
  }
}

// The last entry's extra field (or comment) may end in bytes that look like
// a zip64 locator: without a zip64 end record where they point, the plain
// end record holds.
TEST_F(ZipReaderTest, AZip64LocatorLookAlikeLeavesThePlainEndRecord) {
  auto lookAlike = [](uint64_t pointsTo, uint32_t disks) {
    std::string locator("\xFE\xCA\x14\x00PK\x06\x07", 8);
    locator.append(4, '\0');
    for (int i = 0; i < 8; ++i) locator += static_cast<char>(pointsTo >> (8 * i));
    for (int i = 0; i < 4; ++i) locator += static_cast<char>(disks >> (8 * i));
    return locator;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"pointing at the first local header", lookAlike(0, 1)},
      {"saying two disks", lookAlike(0, 2)},
      {"pointing past the end", lookAlike(uint64_t{1} << 40, 1)},
  };
  for (const auto& [what, extra] : cases) {
    SCOPED_TRACE(what);
    Sink = TRecordingSink();
    TTestEntry last{"b.txt", "bee", 0};
    last.Extra = extra;
    const std::string archive = BuildZip({{"a.txt", "a"}, last});
    ASSERT_EQ(archive.substr(archive.size() - 42, 4), "PK\x06\x07");
    EXPECT_EQ(Extract(archive), "");
    EXPECT_EQ(Sink.Files, (std::map<std::string, std::string>{{"a.txt", "a"}, {"b.txt", "bee"}}));
  }
}

// Streaming writers put CRC and sizes after the data; the directory holds
// them, and the local header's zeros are not held against the entry.
TEST_F(ZipReaderTest, ReadsEntriesWithDataDescriptors) {
  // One entry of each method: a Deflate stream marks its own end, but stored data does not, so the
  // length of b.txt can only come from the directory.
  TTestEntry deflated{"a.txt", Repeated("streamed ", 100)}, stored{"b.txt", "plain", 0};
  deflated.bDescriptor = stored.bDescriptor = true;
  EXPECT_EQ(Extract(BuildZip({deflated, stored})), "");
  EXPECT_EQ(Sink.Files["a.txt"], Repeated("streamed ", 100));
  EXPECT_EQ(Sink.Files["b.txt"], "plain");
}

TEST_F(ZipReaderTest, AnEmptyArchiveCreatesNothing) {
  // Without entries the archive is just the 22-byte end record, with a count, size and offset of
  // 0.
  EXPECT_EQ(Extract(BuildZip(std::vector<TTestEntry>{})), "");
  EXPECT_TRUE(Sink.Log.empty());
}

TEST_F(ZipReaderTest, ReadsZip64FieldsAndEndRecords) {
  // The content is small; it is the 32-bit fields set to 0xFFFFFFFF that send the reader to the
  // zip64 values. A reader that took them as they stand would see sizes of 4 GiB.
  TTestArchive archive{{{"big.txt", Repeated("zip64 ", 1000), 8, {}, 0, "", true},
                        {"stored.txt", "plain", 0, {}, 0, "", true}},
                       true};
  EXPECT_EQ(Extract(BuildArchive(archive)), "");
  EXPECT_EQ(Sink.Files["big.txt"], Repeated("zip64 ", 1000));
  EXPECT_EQ(Sink.Files["stored.txt"], "plain");
}

// A source of 5 GiB whose archive starts past 4 GiB: the bytes before it are
// zeros that nothing refers to.
class TFarSource : public TByteSource {
 public:
  // The archive must have been built with the same base, since its offsets count from the start of
  // the whole source.
  TFarSource(uint64_t base, std::string archive) : Base(base), Archive(std::move(archive)) {}
  uint64_t Size() override { return Base + Archive.size(); }
  std::size_t ReadAt(uint64_t offset, uint8_t* buffer, std::size_t count) override {
    // A read that starts in the zeros stops at Base, even if more was asked for, so one call never
    // spans both parts.
    if (offset < Base) {
      const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(count, Base - offset));
      std::fill_n(buffer, n, 0);
      return n;
    }
    // Copies the archive for each read, which costs little at the size used here; the end of the
    // source is handled by TMemorySource.
    TMemorySource rest(Archive);
    return rest.ReadAt(offset - Base, buffer, count);
  }

 private:
  uint64_t Base;
  std::string Archive;
};

TEST_F(ZipReaderTest, ReadsEntriesThatLieBeyondFourGiB) {
  // 5368709120, above the 4294967295 that a 32-bit offset can hold, so the entry, directory and
  // zip64 record offsets all need 64 bits.
  const uint64_t base = 5ull << 30;
  TTestArchive archive{{{"far/away.txt", "beyond 4 GiB", 8, {}, 0, "", true}}, true, base};
  TFarSource source(base, BuildArchive(archive));
  TZipReader reader(source, Decoder());
  reader.ExtractAll(Sink);
  EXPECT_EQ(Sink.Files["far\\away.txt"], "beyond 4 GiB");
}

TEST_F(ZipReaderTest, ReadsMoreThan65535Entries) {
  TTestArchive archive;
  // 70000 does not fit the end record's 16-bit count; with this flag the real count stands in the
  // zip64 record.
  archive.bZip64End = true;
  for (int i = 0; i < 70000; ++i)
    archive.Entries.push_back({std::string("f").append(std::to_string(i)), "", 0});
  TMemorySource source(BuildArchive(archive));
  TZipReader reader(source, Decoder());
  EXPECT_EQ(reader.EntryCount(), 70000u);
  // Keeps the sizes but no content. CreateFile still adds a name to Sizes for an empty file, so
  // the number of names can be compared.
  TRecordingSink sink(false);
  reader.ExtractAll(sink);
  EXPECT_EQ(sink.Sizes.size(), 70000u);
  // Each entry logs two lines, "file" and "close", so entry i stands at 2 * i; the last one,
  // 69999, is at 139998.
  EXPECT_EQ(sink.Log[2 * 69999], "file f69999");
}

struct TNameCase {
  const char* What;
  std::string Stored;
  uint16_t Flags;
  std::string Extra;
  uint32_t CodePage;
  std::u16string Expected;
  uint16_t MadeBy = 0x031E;  // Unix
};

TEST_F(ZipReaderTest, DecodesNamesByTheArchivesOwnMarks) {
  const std::string nihao = "\xC4\xE3\xBA\xC3";
  const std::string utf8 = "caf\xC3\xA9.txt";
  const TNameCase cases[] = {
      {"936 without marks", nihao, 0, "", 936, u"你好"},
      {"1252 without marks", "caf\xE9.txt", 0, "", 1252, u"café.txt"},
      {"bit 11 is UTF-8", utf8, 0x800, "", 936, u"café.txt"},
      {"valid Unicode Path field", nihao, 0, UnicodePathExtra(nihao, utf8), 936, u"café.txt"},
      {"field of another name", nihao, 0, UnicodePathExtra("other", utf8), 936, u"你好"},
      {"field of version 2", nihao, 0, UnicodePathExtra(nihao, utf8, 2), 936, u"你好"},
      {"field with a wrong CRC", nihao, 0, UnicodePathExtra(nihao, utf8, 1, 0x12345678), 936,
       u"你好"},
      // Unix tools store UTF-8 without the mark.
      {"unmarked UTF-8 from Unix", utf8, 0, "", 1252, u"café.txt"},
      {"unmarked UTF-8 from Unix, code page 936", "\xE4\xBD\xA0\xE5\xA5\xBD", 0, "", 936,
       u"你好"},
      {"unmarked UTF-8 from MS-DOS", utf8, 0, "", 1252, u"cafÃ©.txt", 0x0014},
      {"unmarked UTF-8 from NTFS", utf8, 0, "", 1252, u"cafÃ©.txt", 0x0A14},
      {"Unix, an overlong form", "a\xC0\xAF", 0, "", 1252, u"aÀ¯"},
      {"Unix, a surrogate", "a\xED\xA0\x80", 0, "", 1252, u"aí\u00A0\u20AC"},
      {"Unix, a lead byte at the end", "caf\xC3", 0, "", 1252, u"cafÃ"},
      {"Unix, past U+10FFFF", "a\xF4\xA0\xA0\xA0", 0, "", 1252, u"aô\u00A0\u00A0\u00A0"},
  };
  for (const TNameCase& c : cases) {
    SCOPED_TRACE(c.What);
    Fake.AnsiCodePage = c.CodePage;
    Sink = TRecordingSink();
    TTestEntry entry{c.Stored, "x", 0};
    entry.MadeBy = c.MadeBy;
    entry.Flags = c.Flags;
    entry.Extra = c.Extra;
    EXPECT_EQ(Extract(BuildZip({entry})), "");
    EXPECT_EQ(Sink.Log, (std::vector<std::string>{"file " + ToUtf8(c.Expected), "close"}));
  }
}

TEST_F(ZipReaderTest, RefusesHostilePathsBeforeWritingAnything) {
  for (const char* name :
       {"../evil.txt", "ok/../../evil.txt", "/etc/evil", "C:evil.txt", "a.exe:Zone.Identifier",
        "dir/CON.txt", "..\\evil.txt", "a/.. /b", "./../evil.txt", "././..", "./. /x",
        "name.", "dir. /f.txt", "dir /f.txt"}) {
    SCOPED_TRACE(name);
    Sink = TRecordingSink();
    EXPECT_NE(Extract(BuildZip({{"first.txt", "1"}, {name, "bad"}})).find("unsafe entry path"),
              std::string::npos);
    EXPECT_TRUE(Sink.Log.empty());
  }
}

// Message is looked for anywhere in the error's text, so an entry name in front of it does no
// harm.
struct TDamageCase {
  const char* What;
  std::string Archive;
  const char* Message;  // a part of the error's message
};

TEST_F(ZipReaderTest, RefusesDamagedArchivesWithAMessage) {
  const std::string text = Repeated("some text that deflates well ", 200);
  const std::string good = BuildZip({{"a.txt", text}});
  TTestEntry badCrc{"a.txt", text};
  badCrc.Crc = Crc32Of(text) ^ 1;
  TTestEntry shortDeclared{"a.txt", text};
  shortDeclared.Size = text.size() - 1;
  TTestEntry longDeclared{"a.txt", text};
  longDeclared.Size = text.size() + 1;
  TTestEntry truncatedData{"a.txt", text};
  truncatedData.Compressed = RawDeflate(text).substr(0, 20);
  TTestEntry garbage{"a.txt", text};
  garbage.Compressed = std::string(50, '\xFF');
  TTestEntry encrypted{"a.txt", text};
  encrypted.Flags = 1;
  TTestEntry bzip2{"a.txt", text, 12};
  bzip2.Compressed = "BZh9";
  TTestEntry storedLies{"a.txt", text, 0};
  storedLies.Size = 5;
  // Points 4 bytes into its own header: no overlap, but no header there.
  TTestEntry badOffset{"a.txt", text};
  badOffset.Extra = std::string("\xFE\xCA\x14\x00", 4) + std::string(20, '\0');
  badOffset.CentralOffset = 4;
  TTestEntry farOffset{"a.txt", text};
  farOffset.CentralOffset = 0xFFFF0000u;
  TTestEntry localMethod{"a.txt", text};
  localMethod.LocalMethod = 0;
  TTestEntry deflate64Garbage{"a.txt", text, 9};
  deflate64Garbage.Compressed = std::string(50, '\xFF');
  // The second entry points at the first one's data: a zip bomb's trick.
  TTestEntry overlapping{"b.txt", text};
  overlapping.CentralOffset = 0;
  std::string lyingCount = good;
  lyingCount[lyingCount.size() - 14] = 9;  // entries on this disk and in all: 9
  lyingCount[lyingCount.size() - 12] = 9;
  std::string farDirectory = good;
  farDirectory[farDirectory.size() - 3] = '\x7F';  // the directory offset's high byte

  const std::string zip64 = BuildArchive({{{"a.txt", text, 8, {}, 0, "", true}}, true});
  const std::size_t record64 = zip64.find("PK\x06\x06"), locator = zip64.find("PK\x06\x07");
  std::string badRecord64 = zip64;
  badRecord64[record64 + 3] = '\x07';
  auto locatorAt = [&](uint64_t offset) {
    std::string bytes = zip64;
    for (int i = 0; i < 8; ++i) bytes[locator + 8 + i] = static_cast<char>(offset >> (8 * i));
    return bytes;
  };
  std::string farDirectory64 = zip64;
  farDirectory64[record64 + 55] = '\x7F';  // the zip64 directory offset's high byte
  // The central field holds the size but not the compressed size; none at all.
  TTestEntry shortZip64{"a.txt", text, 8, {}, 0, "", true};
  shortZip64.CentralZip64Bytes = 8;
  TTestEntry noZip64{"a.txt", text, 8, {}, 0, "", true};
  noZip64.CentralZip64Bytes = 0;

  const TDamageCase cases[] = {
      {"zero bytes", "", "not a zip archive"},
      {"not a zip", "this is plain text, not an archive at all", "not a zip archive"},
      {"truncated archive", good.substr(0, good.size() / 2), "not a zip archive"},
      {"CRC mismatch", BuildZip({badCrc}), "CRC-32 mismatch"},
      {"inflates past its size", BuildZip({shortDeclared}), "runs past its declared size"},
      {"shorter than its size", BuildZip({longDeclared}), "shorter than its declared size"},
      {"truncated deflate data", BuildZip({truncatedData}), "truncated"},
      {"garbage deflate data", BuildZip({garbage}), "a.txt: damaged Deflate data"},
      {"garbage Deflate64 data", BuildZip({deflate64Garbage}), "a.txt: damaged Deflate64 data"},
      {"encrypted", BuildZip({encrypted}), "encrypted"},
      {"other method", BuildZip({bzip2}), "compression method 12 is not supported"},
      {"stored sizes differ", BuildZip({storedLies}), "stored entry with differing sizes"},
      {"bad local offset", BuildZip({badOffset}), "bad local header"},
      {"local offset past the directory", BuildZip({farOffset}), "bad local header offset"},
      {"local header disagrees", BuildZip({localMethod}), "local header disagrees"},
      {"overlapping entries", BuildZip({{"a.txt", text}, overlapping}), "entries overlap"},
      {"lying entry count", lyingCount, "bad entry count"},
      {"directory offset past the end", farDirectory, "bad central directory offset"},
      {"zip64 end record without its signature", badRecord64, "bad zip64 end record"},
      {"zip64 locator pointing past the end", locatorAt(uint64_t{1} << 40),
       "bad zip64 end record offset"},
      {"zip64 locator pointing into the end record", locatorAt(zip64.size() - 40),
       "bad zip64 end record offset"},
      {"zip64 locator pointing at a local header", locatorAt(0), "bad zip64 end record"},
      {"zip64 directory offset past the end", farDirectory64, "bad central directory offset"},
      {"short zip64 extra field", BuildZip({shortZip64}), "zip64 extra field missing or short"},
      {"saturated sizes without a zip64 field", BuildZip({noZip64}),
       "zip64 extra field missing or short"},
  };
  for (const TDamageCase& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_NE(Extract(c.Archive).find(c.Message), std::string::npos) << Extract(c.Archive);
  }
}

TEST_F(ZipReaderTest, EntriesBeforeADamagedOneStayWritten) {
  TTestEntry damaged{"3.txt", "three"};
  // A set 0 is not the same as an unset Crc: the builder writes it instead of computing the real
  // one.
  damaged.Crc = 0;
  EXPECT_NE(
      Extract(
          BuildZip(
              {{"1.txt", "one"}, {"2.txt", "two"}, damaged, {"4.txt", "four"}, {"5.txt", "five"}}))
          .find("3.txt: CRC-32 mismatch"),
      std::string::npos);
  EXPECT_EQ(Sink.Files["1.txt"], "one");
  EXPECT_EQ(Sink.Files["2.txt"], "two");
  // Extraction ends at the first bad entry, so 4.txt is never created. count() is used because []
  // would add the name to the map.
  EXPECT_EQ(Sink.Files.count("4.txt"), 0u);
  // The failing entry is discarded, not closed as if it were whole.
  EXPECT_EQ(std::vector<std::string>(Sink.Log.end() - 2, Sink.Log.end()),
            (std::vector<std::string>{"file 3.txt", "discard"}));
  EXPECT_EQ(Sink.Files.count("3.txt"), 0u);
}

// However the reads are cut, the same bytes come out: the engine makes no
// assumption about how much one read gives.
class TTrickleSource : public TMemorySource {
 public:
  using TMemorySource::TMemorySource;
  // Three bytes are fewer than a 4-byte signature, so even that takes two reads. The qualified
  // call reaches the base class; without it the method would call itself.
  std::size_t ReadAt(uint64_t offset, uint8_t* buffer, std::size_t count) override {
    return TMemorySource::ReadAt(offset, buffer, std::min<std::size_t>(count, 3));
  }
};

TEST_F(ZipReaderTest, CopesWithShortReads) {
  TTrickleSource source(ArchiveFixture("7z_deflate64_generated.zip"));
  TZipReader reader(source, Decoder());
  reader.ExtractAll(Sink);
  EXPECT_EQ(Sink.Files["generated.bin"], GeneratedData(400000, 12345));
}

}  // namespace
}  // namespace velmor::test
