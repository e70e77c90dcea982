// Extraction speed and memory, side by side in one run: our zip engine (the
// same reader, inflater and CRC checks as the product, over POSIX files)
// against Info-ZIP unzip, 7-Zip, Python's zipfile and tar on the same
// archives; then the same content inflated in memory by zlib, by ours and by
// libdeflate (where the native tree has it), and where an extraction's time
// goes. Every figure is the median of several runs, with their spread.
//
// Usage: archive_extraction_table WORKDIR. Corpora and archives are made
// under WORKDIR on the first run and reused after.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"
#include "services/archive/crc32.h"
#include "services/archive/inflater.h"
#include "services/archive/zip_reader.h"

#ifdef VELMOR_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace fs = std::filesystem;
using namespace velmor;

namespace {

constexpr int Runs = 5;
constexpr int HugeRuns = 3;  // the multi-gigabyte rows

// --- the engine over POSIX files ---------------------------------------------

class TPosixSource : public TByteSource {
 public:
  explicit TPosixSource(const std::string& path) : File(open(path.c_str(), O_RDONLY)) {
    struct stat st {};
    fstat(File, &st);
    Length = static_cast<uint64_t>(st.st_size);
  }
  ~TPosixSource() override { close(File); }
  uint64_t Size() override { return Length; }
  // pread takes the offset itself and leaves the descriptor's position alone, so reads may come in
  // any order. End of file and a failed read both come back as 0 bytes.
  std::size_t ReadAt(uint64_t offset, uint8_t* buffer, std::size_t count) override {
    const ssize_t n = pread(File, buffer, count, static_cast<off_t>(offset));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

 private:
  int File;
  uint64_t Length = 0;
};

// Writes entries below Root, one open file at a time: CreateFile sets Current and File, Write
// appends, and CloseFile or DiscardFile ends it. File is -1 whenever nothing is open, and both of
// those rely on that.
class TPosixSink : public TEntrySink {
 public:
  explicit TPosixSink(std::string root) : Root(std::move(root)) {}
  ~TPosixSink() override { CloseFile(); }
  void MakeDirectory(const std::u16string& path) override {
    if (mkdir(Full(path).c_str(), 0755) != 0 && errno != EEXIST)
      throw TRunError(TErrorKind::ekArchive, u"cannot create the directory " + path);
  }
  void CreateFile(const std::u16string& path) override {
    Current = Full(path);
    File = open(Current.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (File < 0) throw TRunError(TErrorKind::ekArchive, u"cannot create the file " + path);
  }
  void Write(const uint8_t* data, std::size_t size) override {
    // write may take fewer bytes than it was given, so the loop goes on with the rest.
    while (size > 0) {
      const ssize_t n = write(File, data, size);
      if (n <= 0) throw TRunError(TErrorKind::ekArchive, u"cannot write");
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  void CloseFile() override {
    if (File >= 0) close(File);
    File = -1;
  }
  // Removes the file being written, never a finished one: after CloseFile, Current still names the
  // last file, but File is -1 and the call returns early.
  void DiscardFile() override {
    if (File < 0) return;
    CloseFile();
    unlink(Current.c_str());
  }

 private:
  // Entry paths may arrive with backslashes, which POSIX takes as ordinary name characters, so
  // they are turned: d3\f20.dat under /w/out becomes /w/out/d3/f20.dat.
  std::string Full(const std::u16string& path) const {
    std::string p = ToUtf8(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    return Root + "/" + p;
  }
  std::string Root, Current;
  int File = -1;
};

// Takes everything and writes nothing: the engine's time without the file
// system's.
class TNullSink : public TEntrySink {
 public:
  void MakeDirectory(const std::u16string&) override {}
  void CreateFile(const std::u16string&) override {}
  void Write(const uint8_t*, std::size_t) override {}
  void CloseFile() override {}
  void DiscardFile() override {}
};

void ExtractWithEngine(const std::string& archive, const std::string& destination) {
  TPosixSource source(archive);
  // The decoder ignores its code page and reads names as UTF-8. The corpora's names are plain
  // ASCII, which comes out the same in 1252.
  TZipReader reader(source,
                    {1252, [](uint32_t, const std::string& bytes) { return FromUtf8(bytes); }});
  TPosixSink files(destination);
  TNullSink nothing;
  // The two sinks share only their base class, so one side is cast for the conditional to have a
  // type. The unused TPosixSink touches no file, since it acts only when called.
  reader.ExtractAll(destination.empty() ? static_cast<TEntrySink&>(nothing) : files);
}

// --- corpora -------------------------------------------------------------------

struct TRandom {
  // An xorshift generator: zero would yield nothing but zeros, so a seed must not be zero. The
  // same seed gives the same sequence, which keeps a rebuilt corpus the same.
  uint64_t State;
  uint64_t Next() {
    State ^= State << 13;
    State ^= State >> 7;
    State ^= State << 17;
    return State;
  }
};

void WriteFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// Text of words, records with noise, and incompressible bytes: roughly what
// an application's update carries.
std::string Content(TRandom& random, std::size_t size, int kind) {
  static const char* const words[] = {
      "update", "velmor", "file", "the",    "of",    "program",  "window", "value", "return",
      "static", "const",  "int",  "string", "error", "data",     "path",   "\r\n",  "    ",
      "{",      "}",      "(",    ");",     "0x",    "resource", "version"};
  std::string out;
  // The last piece may run past size: an 18-byte record added at size - 1 overshoots by 17. The
  // spare 64 bytes save a reallocation for that, and resize cuts the tail.
  out.reserve(size + 64);
  while (out.size() < size) {
    const uint64_t r = random.Next();
    if (kind == 0) {
      // 25 is the number of entries in words; the two must change together.
      out += words[r % 25];
      out += ' ';
    } else if (kind == 1) {
      char record[32];
      std::snprintf(record, sizeof record, "%08llu|%04u|",
                    static_cast<unsigned long long>(out.size() / 16),
                    static_cast<unsigned>(r % 9000));
      out += record;
      out.append(reinterpret_cast<const char*>(&r), 4);
    } else {
      out.append(reinterpret_cast<const char*>(&r), 8);
    }
  }
  out.resize(size);
  return out;
}

std::string Numbered(const char* prefix, int number, const char* suffix) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%d%s", prefix, number, suffix);
  return name;
}

void MakeMixedCorpus(const fs::path& root) {
  TRandom random{0x9E3779B97F4A7C15ull};
  std::size_t total = 0;
  for (int i = 0; total < (200u << 20); ++i) {
    const uint64_t r = random.Next();
    const std::size_t size = std::size_t{1} << (10 + r % 14);  // 1 KiB to 8 MiB
    // r % 10 picks the kind: 0 to 4 words, 5 to 8 records, 9 random bytes, or about half, two
    // fifths and a tenth of the files.
    const int kind = r % 10 < 5 ? 0 : r % 10 < 9 ? 1 : 2;
    WriteFile(root / Numbered("d", i % 17, "") / Numbered("f", i, ".dat"),
              Content(random, size + r % 1000, kind));
    total += size;
  }
}

// Spreads the files over count / 100 directories, 100 in each when count is a multiple of 100:
// 5,000 files make 50 and 70,000 make 700. A count below 100 would make that modulus zero. Sizes
// run from 200 to 8,199 bytes.
void MakeSmallCorpus(const fs::path& root, int count, uint64_t seed) {
  TRandom random{seed};
  for (int i = 0; i < count; ++i)
    WriteFile(root / Numbered("dir", i % (count / 100), "") / Numbered("small", i, ".txt"),
              Content(random, 200 + random.Next() % 8000, i % 3 == 0 ? 1 : 0));
}

// A 4.5 GiB stored archive: one file of repeated random megabytes.
void MakeHugeCorpus(const fs::path& root) {
  TRandom random{777};
  const std::string block = Content(random, 1 << 20, 2);
  fs::create_directories(root);
  FILE* f = std::fopen((root / "huge.bin").c_str(), "wb");
  // 4608 blocks of 1 MiB are 4,831,838,208 bytes, above the 4,294,967,295 that a zip's 32-bit size
  // field can hold, so the archive has to use zip64.
  for (int i = 0; i < 4608; ++i) std::fwrite(block.data(), 1, block.size(), f);
  std::fclose(f);
}

// One 4.46 GB file for one Deflate entry: the mixed corpus's files over and
// over, in a new order each time round.
void MakeHugeDeflateCorpus(const fs::path& mixed, const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(mixed)) {
    if (!entry.is_regular_file()) continue;
    FILE* in = std::fopen(entry.path().c_str(), "rb");
    std::string data(entry.file_size(), '\0');
    if (std::fread(data.data(), 1, data.size(), in) != data.size()) data.clear();
    std::fclose(in);
    files.push_back(std::move(data));
  }
  fs::create_directories(root);
  FILE* f = std::fopen((root / "huge.bin").c_str(), "wb");
  TRandom random{4242};
  uint64_t left = 4460000000ull;
  while (left > 0) {
    // A Fisher-Yates shuffle: from the end, each place swaps with a random one at or before it.
    // The seed is fixed, but the directory walk's order is up to the file system, so the result
    // may differ between machines.
    for (std::size_t i = files.size(); i > 1; --i)
      std::swap(files[i - 1], files[random.Next() % i]);
    for (const std::string& data : files) {
      const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, data.size()));
      std::fwrite(data.data(), 1, n, f);
      left -= n;
      if (left == 0) break;
    }
  }
  std::fclose(f);
}

int Shell(const std::string& command) {
  std::fflush(stdout);
  return std::system(command.c_str());
}

// --- measuring -----------------------------------------------------------------

double Median(std::vector<double> values) {
  // values is a copy, so sorting leaves the caller's order alone. It must not be empty. An even
  // count averages the middle two: 1, 2, 4, 9 gives 3.
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Seconds stays the first field: ThroughputRow builds TMeasure{m.High} to turn a single time into
// a speed.
struct TMeasure {
  double Seconds = 0;        // the median of the runs
  double Low = 0, High = 0;  // the fastest and the slowest run
  double PeakMiB = 0;        // the largest of the runs
  bool bOk = true;
};

TMeasure Summary(const std::vector<double>& seconds) {
  TMeasure m;
  m.Seconds = Median(seconds);
  m.Low = *std::min_element(seconds.begin(), seconds.end());
  m.High = *std::max_element(seconds.begin(), seconds.end());
  return m;
}

// Runs argv under GNU time, which reports the peak resident set of its child
// alone (a child forked from this process would start with this one's).
TMeasure Measure(const std::vector<std::string>& argv, const fs::path& out, const fs::path& report,
                 int runs = Runs) {
  std::vector<std::string> command = {"/usr/bin/time", "-f", "%M", "-o", report.string()};
  command.insert(command.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // args points into the strings of command, which must therefore stay unchanged until the last
  // execv. The closing null pointer is how execv finds the end.
  for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<double> times;
  double peak = 0;
  bool bOk = true;
  for (int run = 0; run < runs; ++run) {
    // Each run starts with an empty directory, and sync gets earlier writes to disk, all before
    // the clock starts, so that one run's leftovers are not charged to the next.
    fs::remove_all(out);
    fs::create_directories(out);
    Shell("sync");
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    // Only stdout is silenced, so a tool's errors still show. _exit leaves without flushing the
    // stdio buffers inherited from the parent, whose text could otherwise be printed twice.
    if (pid == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      execv(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    // GNU time passes on the exit status of the tool it ran, so a missing or failing tool shows
    // here too. The time taken includes starting both processes.
    waitpid(pid, &status, 0);
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    double kib = 0;
    if (FILE* f = std::fopen(report.c_str(), "r")) {
      // %M is in KiB. For a failed command GNU time first writes a line about the status, so no
      // number is read and the run counts as 0.
      if (std::fscanf(f, "%lf", &kib) != 1) kib = 0;
      std::fclose(f);
    }
    peak = std::max(peak, kib / 1024);
    bOk = bOk && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  fs::remove_all(out);
  TMeasure m = Summary(times);
  m.PeakMiB = peak;
  m.bOk = bOk;
  return m;
}

void Row(const char* corpus, const char* tool, const TMeasure& m) {
  std::printf("| %-26s | %-16s | %8.3f | %6.3f-%-7.3f | %8.1f |%s\n", corpus, tool, m.Seconds,
              m.Low, m.High, m.PeakMiB, m.bOk ? "" : " FAILED");
}

// Prints one line of the target table; a value equal to the target is met. bAtMost is false for
// speeds, where higher is better.
void Ratio(const char* what, double value, double target, bool bAtMost = true) {
  const bool bMet = bAtMost ? value <= target : value >= target;
  std::printf("| %-60s | %5.2f | %s %.2f | %s |\n", what, value, bAtMost ? "<=" : ">=", target,
              bMet ? "met" : "NOT met");
}

// --- inflating in memory --------------------------------------------------------

struct TStream {
  std::string Data;  // the entry's compressed bytes
  uint64_t Size = 0;
};

// Reading byte by byte needs no alignment and does not depend on the host's byte order: 50 4B
// gives 0x4B50.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16; }
uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

// The compressed data of every entry of a zip, by its central directory;
// only the sizes when bKeepData is false.
std::vector<TStream> EntryStreams(const fs::path& zip, bool bKeepData = true) {
  TPosixSource source(zip.string());
  const uint64_t end = *FindEndRecord(source);
  uint8_t record[22], locator[20], record64[56];
  source.ReadAt(end, record, 22);
  uint64_t count = Le16(record + 10), size = Le32(record + 12), offset = Le32(record + 16);
  // A zip64 archive has a 20-byte locator right before the end record, with the offset of the
  // zip64 end record at byte 8. That record's 64-bit values replace the three just read, which may
  // be saturated: 70,000 entries do not fit the 16-bit count.
  if (end >= 20 && source.ReadAt(end - 20, locator, 20) == 20 && Le32(locator) == 0x07064b50) {
    source.ReadAt(Le64(locator + 8), record64, 56);
    count = Le64(record64 + 32);
    size = Le64(record64 + 40);
    offset = Le64(record64 + 48);
  }
  std::string directory(size, '\0');
  source.ReadAt(offset, reinterpret_cast<uint8_t*>(directory.data()), size);
  std::vector<TStream> streams;
  const auto* d = reinterpret_cast<const uint8_t*>(directory.data());
  for (uint64_t i = 0, at = 0; i < count; ++i) {
    const uint8_t* h = d + at;
    uint64_t compressed = Le32(h + 20), length = Le32(h + 24), local = Le32(h + 42);
    const uint16_t nameLength = Le16(h + 28), extraLength = Le16(h + 30);
    // Zip64 fields, in their order, for the saturated ones.
    const uint8_t* extra = h + 46 + nameLength;
    // Extra data is a run of records, each a 2-byte id, a 2-byte length and the data, so the step
    // is 4 plus the length. Id 1 is the zip64 one.
    for (std::size_t e = 0; e + 4 <= extraLength; e += 4 + Le16(extra + e + 2)) {
      if (Le16(extra + e) != 1) continue;
      const uint8_t* field = extra + e + 4;
      // A field that is not saturated is absent, so the pointer moves on only past those present:
      // if compressed alone is 0xFFFFFFFF, its value is the first.
      if (length == 0xFFFFFFFF) length = Le64(field), field += 8;
      if (compressed == 0xFFFFFFFF) compressed = Le64(field), field += 8;
      if (local == 0xFFFFFFFF) local = Le64(field);
    }
    at += 46 + nameLength + extraLength + Le16(h + 32);
    // Keeps methods 8 (Deflate) and 9 (Deflate64). Directories and entries the archiver chose to
    // store are left out, so TotalSize can be less than the corpus.
    if (Le16(h + 10) != 8 && Le16(h + 10) != 9) continue;
    uint8_t header[30];
    source.ReadAt(local, header, 30);
    TStream s;
    s.Size = length;
    if (bKeepData) {
      s.Data.resize(compressed);
      // The local header has name and extra lengths of its own, and its extra field may differ in
      // length from the directory's, so the data's start is worked out from here.
      source.ReadAt(local + 30 + Le16(header + 26) + Le16(header + 28),
                    reinterpret_cast<uint8_t*>(s.Data.data()), compressed);
    }
    streams.push_back(std::move(s));
  }
  return streams;
}

uint64_t TotalSize(const std::vector<TStream>& streams) {
  uint64_t total = 0;
  for (const TStream& s : streams) total += s.Size;
  return total;
}

template <class TJob>
TMeasure Timed(TJob job, int runs = Runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    job();
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return Summary(times);
}

// Pulls input through one buffer, as the zip engine's reads do.
using TPull = std::function<std::size_t(uint8_t* buffer, std::size_t capacity)>;

uint64_t InflateWithOurs(TInflater& inflater, TInflateMethod method, const TPull& pull) {
  uint64_t size = 0;
  inflater.Inflate(method, pull, [&](const uint8_t*, std::size_t n) { size += n; });
  return size;
}

uint64_t InflateWithZlib(const TPull& pull, std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  z_stream s{};
  // Negative window bits select raw Deflate, since zip entries carry no zlib header or trailer.
  inflateInit2(&s, -MAX_WBITS);
  uint64_t size = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    // Refills only once the last piece is used up. When pull has no more, inflate can make no
    // progress and returns Z_BUF_ERROR, so a stream cut short ends the loop too.
    if (s.avail_in == 0) {
      s.next_in = in.data();
      s.avail_in = static_cast<uInt>(pull(in.data(), in.size()));
    }
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    status = inflate(&s, Z_NO_FLUSH);
    size += out.size() - s.avail_out;
  }
  inflateEnd(&s);
  return size;
}

// Keeps a reference to data, which must outlive the pull. The position is shared because
// std::function may be copied: the copies then go on from one place. A new call starts at the
// beginning.
TPull FromMemory(const std::string& data) {
  auto at = std::make_shared<std::size_t>(0);
  return [&data, at](uint8_t* buffer, std::size_t capacity) {
    const std::size_t n = std::min(capacity, data.size() - *at);
    std::memcpy(buffer, data.data() + *at, n);
    *at += n;
    return n;
  };
}

// One row of the in-memory table. An inflater that was not run has its flag false and prints as a
// dash; Ours.bOk speaks for the whole row.
struct TThroughput {
  const char* Label;
  TMeasure Zlib, Ours, Libdeflate;
  uint64_t Size = 0;
  bool bZlib = true, bLibdeflate = false;
};

// Inflates every entry's stream with each inflater.
TThroughput InMemory(const char* label, const std::vector<TStream>& streams,
                     TInflateMethod method) {
  TThroughput t{label};
  t.Size = TotalSize(streams);
  TInflater inflater;
  std::vector<uint8_t> in(1 << 18), out(1 << 20);
  bool bAgree = true;
  // &= on bool evaluates its right side even after a mismatch, so the runs do the same work
  // whatever the outcome.
  t.Ours = Timed([&] {
    for (const TStream& s : streams)
      bAgree &= InflateWithOurs(inflater, method, FromMemory(s.Data)) == s.Size;
  });
  // zlib's inflate has no Deflate64, so that method is measured with ours alone.
  t.bZlib = method == TInflateMethod::imDeflate;
  if (t.bZlib)
    t.Zlib = Timed([&] {
      for (const TStream& s : streams)
        bAgree &= InflateWithZlib(FromMemory(s.Data), in, out) == s.Size;
    });
#ifdef VELMOR_HAVE_LIBDEFLATE
  if (t.bZlib) {
    t.bLibdeflate = true;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::vector<uint8_t> whole;
    t.Libdeflate = Timed([&] {
      for (const TStream& s : streams) {
        // libdeflate inflates in one go, so the whole output buffer is needed ahead, sized from
        // the directory. It reports success for shorter output when actual is passed, hence the
        // extra comparison.
        whole.resize(s.Size);
        std::size_t actual = 0;
        bAgree &= libdeflate_deflate_decompress(d, s.Data.data(), s.Data.size(), whole.data(),
                                                whole.size(), &actual) == LIBDEFLATE_SUCCESS &&
                  actual == s.Size;
      }
    });
    libdeflate_free_decompressor(d);
  }
#endif
  t.Ours.bOk = bAgree;
  return t;
}

double MiBs(uint64_t size, const TMeasure& m) {
  return static_cast<double>(size) / m.Seconds / (1 << 20);
}

void ThroughputRow(const TThroughput& t) {
  auto cell = [&](bool bHas, const TMeasure& m) {
    char text[40] = "-";
    // The slowest time gives the lowest speed, so High comes first: 100 MiB in 0.20 to 0.25 s
    // prints a range of 400-500.
    if (bHas)
      std::snprintf(text, sizeof text, "%.0f (%.0f-%.0f)", MiBs(t.Size, m),
                    MiBs(t.Size, TMeasure{m.High}), MiBs(t.Size, TMeasure{m.Low}));
    return std::string(text);
  };
  std::printf("| %-30s | %7.0f | %-18s | %-18s | %-18s |%s\n", t.Label, t.Size / double(1 << 20),
              cell(t.bZlib, t.Zlib).c_str(), cell(true, t.Ours).c_str(),
              cell(t.bLibdeflate, t.Libdeflate).c_str(), t.Ours.bOk ? "" : " FAILED");
}

// The one huge entry, streamed from the archive file in 256 KiB reads.
TThroughput HugeInMemory(const fs::path& zip) {
  TThroughput t{"4.46 GB entry, Info-ZIP"};
  // Only the sizes are loaded; the compressed gigabytes are read from the file during the timed
  // runs, so both figures include those reads.
  const std::vector<TStream> streams = EntryStreams(zip, false);
  t.Size = TotalSize(streams);
  TPosixSource source(zip.string());
  uint8_t header[30];
  // The pull moves the caller's own at, which must outlive it. Each run has a fresh one set to
  // start, so it inflates the entry from its beginning.
  auto pullFrom = [&](uint64_t& at) {
    return [&](uint8_t* buffer, std::size_t capacity) {
      const std::size_t n = source.ReadAt(at, buffer, std::min<std::size_t>(capacity, 1 << 18));
      at += n;
      return n;
    };
  };
  // The single entry's data starts after the first local header.
  source.ReadAt(0, header, 30);
  // The fixed header is 30 bytes and the name huge.bin 8, so the data starts at 38 plus the extra
  // field's length.
  const uint64_t start = 30 + Le16(header + 26) + Le16(header + 28);
  TInflater inflater;
  std::vector<uint8_t> in(1 << 18), out(1 << 20);
  bool bAgree = true;
  t.Ours = Timed(
      [&] {
        uint64_t at = start;
        bAgree &= InflateWithOurs(inflater, TInflateMethod::imDeflate, pullFrom(at)) == t.Size;
      },
      HugeRuns);
  t.Zlib = Timed(
      [&] {
        uint64_t at = start;
        bAgree &= InflateWithZlib(pullFrom(at), in, out) == t.Size;
      },
      HugeRuns);
  t.Ours.bOk = bAgree;
  return t;
}

// CRC-32 over as many bytes as the mixed corpus holds, in the engine's
// pieces: ours and zlib's crc32_z over the same bytes, which must agree.
struct TCrcTimes {
  TMeasure Ours, Zlib;
};

TCrcTimes CrcOf(uint64_t size) {
  std::vector<uint8_t> piece(1 << 20, 0x5A);
  uint32_t ours = 0, zlib = 1;
  // The parameter crc32 hides zlib's function of that name. Each run starts crc from 0, so what is
  // compared in the end is the last run's result.
  auto over = [&](uint32_t& crc, auto crc32) {
    return Timed([&] {
      crc = 0;
      for (uint64_t done = 0; done < size; done += piece.size())
        crc = crc32(crc, piece.data(), std::min<uint64_t>(piece.size(), size - done));
    });
  };
  TCrcTimes t;
  t.Ours = over(ours, [](uint32_t crc, const uint8_t* data, uint64_t n) {
    return Crc32(crc, data, static_cast<std::size_t>(n));
  });
  t.Zlib = over(zlib, [](uint32_t crc, const uint8_t* data, uint64_t n) {
    return static_cast<uint32_t>(crc32_z(crc, data, static_cast<z_size_t>(n)));
  });
  t.Ours.bOk = ours == zlib;
  return t;
}

}  // namespace

// Has two modes. With --extract it unpacks one archive and exits; with a WORKDIR it makes whatever
// archives are not there yet, measures and prints the tables. The second starts the first through
// Measure, so that our engine's time and memory are taken just as the other tools' are.
int main(int argc, char** argv) {
  // The engine's own runs: this program again, in a process of its own; an
  // empty destination writes nothing.
  if (argc == 4 && std::strcmp(argv[1], "--extract") == 0) {
    try {
      ExtractWithEngine(argv[2], argv[3]);
      return 0;
    } catch (const TRunError& error) {
      std::fprintf(stderr, "engine: %s\n", error.what());
      return 1;
    }
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s WORKDIR\n", argv[0]);
    return 2;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  // Made absolute because the shell commands change directory before they use it. They put it in
  // single quotes, so it may hold blanks but no single quote.
  const fs::path work = fs::absolute(argv[1]);
  fs::create_directories(work);
  const fs::path mixed = work / "mixed", small = work / "small", many = work / "many",
                 huge = work / "huge";
  const std::string w = work.string();
  auto need = [&](const char* name) { return !fs::exists(work / name); };
  // mixed.ok is written last, so an interrupted build is made again from the start.
  if (need("mixed.ok")) {
    std::printf("making the corpora under %s ...\n", work.c_str());
    fs::remove_all(mixed);
    fs::remove_all(small);
    MakeMixedCorpus(mixed);
    MakeSmallCorpus(small, 5000, 12345);
    const std::string m = mixed.string(), s = small.string();
    // Removed first, since zip and 7zz would update an archive they find instead of making a new
    // one.
    for (const char* name : {"mixed_deflate.zip", "mixed_deflate_7z.zip", "mixed_deflate64.zip",
                             "mixed_stored.zip", "mixed.tar", "small_deflate.zip"})
      fs::remove(work / name);
    Shell("cd '" + m + "' && zip -q -r '" + w + "/mixed_deflate.zip' .");
    Shell("cd '" + m + "' && 7zz a -bd -bso0 -tzip -mm=Deflate '" + w + "/mixed_deflate_7z.zip' .");
    Shell("cd '" + m + "' && 7zz a -bd -bso0 -tzip -mm=Deflate64 '" + w +
          "/mixed_deflate64.zip' .");
    Shell("cd '" + m + "' && zip -q -r -0 '" + w + "/mixed_stored.zip' .");
    Shell("cd '" + m + "' && tar cf '" + w + "/mixed.tar' .");
    Shell("cd '" + s + "' && zip -q -r '" + w + "/small_deflate.zip' .");
    WriteFile(work / "mixed.ok", "");
  }
  if (need("many.ok")) {
    std::printf("making the 70,000 files ...\n");
    fs::remove_all(many);
    // 70,000 entries are more than the 65,535 a zip's 16-bit count can hold, so this archive needs
    // the zip64 end record.
    MakeSmallCorpus(many, 70000, 70000);
    fs::remove(work / "many_deflate.zip");
    fs::remove(work / "many.tar");
    Shell("cd '" + many.string() + "' && zip -q -r '" + w + "/many_deflate.zip' . && tar cf '" + w +
          "/many.tar' .");
    // Only the archives are needed from here on. The mixed corpus stays, as the huge Deflate entry
    // is built from its files.
    fs::remove_all(many);
    WriteFile(work / "many.ok", "");
  }
  if (need("huge_stored.zip")) {
    std::printf("making the 4.5 GiB archive ...\n");
    MakeHugeCorpus(huge);
    // Has no marker file: zip writes to a .part name, and mv renames it only if zip succeeded, so
    // the final name stands for a finished archive.
    Shell("cd '" + huge.string() + "' && zip -q -0 '" + w +
          "/huge_stored.zip.part' huge.bin && mv '" + w + "/huge_stored.zip.part' '" + w +
          "/huge_stored.zip'");
    fs::remove_all(huge);
  }
  if (need("huge_deflate.zip")) {
    std::printf("making the 4.46 GB Deflate entry ...\n");
    MakeHugeDeflateCorpus(mixed, huge);
    Shell("cd '" + huge.string() + "' && zip -q '" + w +
          "/huge_deflate.zip.part' huge.bin && mv '" + w + "/huge_deflate.zip.part' '" + w +
          "/huge_deflate.zip'");
    fs::remove_all(huge);
  }

  const fs::path out = work / "out";
  const std::string o = out.string();
  const fs::path report = work / "peak.txt";
  struct TRows {
    TMeasure Ours, Unzip, SevenZip, Python;
    bool bPython = true;  // its zipfile has no Deflate64
    double Fastest() const {
      // A Python that was not run has 0 seconds and would win, so 1e9 keeps it out of the minimum.
      return std::min({Unzip.Seconds, SevenZip.Seconds, bPython ? Python.Seconds : 1e9});
    }
  };
  auto compare = [&](const char* label, const fs::path& zip, int runs = Runs, bool bPython = true) {
    const std::string z = zip.string();
    TRows rows{
        Measure({self, "--extract", z, o}, out, report, runs),
        Measure({"/usr/bin/unzip", "-qq", "-o", z, "-d", o}, out, report, runs),
        Measure({"/usr/bin/7zz", "x", "-y", "-bd", "-bso0", "-o" + o, z}, out, report, runs),
    };
    rows.bPython = bPython;
    if (bPython)
      rows.Python = Measure({"/usr/bin/python3", "-m", "zipfile", "-e", z, o}, out, report, runs);
    Row(label, "our engine", rows.Ours);
    Row(label, "unzip -qq -o", rows.Unzip);
    Row(label, "7zz x -y", rows.SevenZip);
    if (bPython) Row(label, "python3 zipfile", rows.Python);
    return rows;
  };
  auto tarX = [&](const fs::path& tar, int runs = Runs) {
    return Measure({"/usr/bin/tar", "xf", tar.string(), "-C", o}, out, report, runs);
  };

  std::printf(
      "\nWall time (median of %d, of %d for the multi-gigabyte rows; spread: fastest-slowest run) "
      "and\n"
      "peak memory (largest resident set), one run:\n\n",
      Runs, HugeRuns);
  std::printf("| %-26s | %-16s | %8s | %-14s | %8s |\n|---|---|---|---|---|\n", "archive", "tool",
              "median s", "spread s", "peak MiB");
  const TRows deflate = compare("200 MiB Deflate, Info-ZIP", work / "mixed_deflate.zip");
  const TRows deflate7z = compare("200 MiB Deflate, 7-Zip", work / "mixed_deflate_7z.zip");
  const TRows deflate64 = compare("200 MiB Deflate64", work / "mixed_deflate64.zip", Runs, false);
  const TRows stored = compare("200 MiB stored", work / "mixed_stored.zip");
  const TMeasure tar = tarX(work / "mixed.tar");
  Row("200 MiB stored (tar)", "tar x", tar);
  const TRows smallFiles = compare("5,000 small files", work / "small_deflate.zip");
  const TRows manyFiles = compare("70,000 small files", work / "many_deflate.zip");
  const TMeasure manyTar = tarX(work / "many.tar");
  Row("70,000 small files (tar)", "tar x", manyTar);
  const TRows hugeDeflate = compare("4.46 GB Deflate entry", work / "huge_deflate.zip", HugeRuns);
  const TMeasure hOurs =
      Measure({self, "--extract", (work / "huge_stored.zip").string(), o}, out, report, HugeRuns);
  Row("4.5 GiB stored, zip64", "our engine", hOurs);

  // Where an extraction's time goes: the same engine with nothing written,
  // the inflating alone, the CRC-32 alone.
  const TMeasure nullDeflate =
      Measure({self, "--extract", (work / "mixed_deflate.zip").string(), ""}, out, report);
  const TMeasure nullMany =
      Measure({self, "--extract", (work / "many_deflate.zip").string(), ""}, out, report);

  std::printf(
      "\nIn memory, the same content (every entry's stream of the archive, inflated into 1 MiB\n"
      "pieces; libdeflate into one buffer per entry), MiB/s of output: median (slowest-fastest "
      "run):\n\n");
  std::printf("| %-30s | %7s | %-18s | %-18s | %-18s |\n|---|---|---|---|---|\n", "streams", "MiB",
              "zlib inflate", "ours", "libdeflate");
  auto inMemory = [&](const char* label, const char* zip, TInflateMethod method) {
    // The streams are a temporary that lives until InMemory has returned, so the references
    // FromMemory holds stay valid, and the memory is freed before the next archive.
    const TThroughput t = InMemory(label, EntryStreams(work / zip), method);
    ThroughputRow(t);
    return t;
  };
  const TThroughput memDeflate =
      inMemory("200 MiB Deflate, Info-ZIP", "mixed_deflate.zip", TInflateMethod::imDeflate);
  const TThroughput memDeflate7z =
      inMemory("200 MiB Deflate, 7-Zip", "mixed_deflate_7z.zip", TInflateMethod::imDeflate);
  const TThroughput memDeflate64 =
      inMemory("200 MiB Deflate64, 7-Zip", "mixed_deflate64.zip", TInflateMethod::imDeflate64);
  const TThroughput memMany =
      inMemory("70,000 small files, Info-ZIP", "many_deflate.zip", TInflateMethod::imDeflate);
  const TThroughput memHuge = HugeInMemory(work / "huge_deflate.zip");
  ThroughputRow(memHuge);

  const TCrcTimes crc = CrcOf(memDeflate.Size);
  std::printf(
      "\nWhere the time of the 200 MiB Deflate (Info-ZIP) extraction goes, median seconds:\n\n");
  std::printf("| part | s |\n|---|---|\n");
  std::printf("| inflating, in memory                                   | %6.3f |\n",
              memDeflate.Ours.Seconds);
  std::printf("| CRC-32 of the output, ours / zlib's crc32_z            | %6.3f / %.3f |\n",
              crc.Ours.Seconds, crc.Zlib.Seconds);
  std::printf("| the engine writing nothing (reads, inflating, CRC-32)  | %6.3f |\n",
              nullDeflate.Seconds);
  std::printf("| the engine writing the files                           | %6.3f |\n",
              deflate.Ours.Seconds);
  // Microseconds per file: 1.4 s over 70,000 files is 20. The time for directory entries is spread
  // over the files.
  std::printf("| per entry of the 70,000, writing nothing / files, us   | %6.1f / %.1f |\n",
              nullMany.Seconds / 70000 * 1e6, manyFiles.Ours.Seconds / 70000 * 1e6);

  std::printf("\n| ratio (wall times: lower is better) | value | target | |\n|---|---|---|---|\n");
  // A speed ratio, so false turns the test round: 1.6 or more is met.
  Ratio("Deflate in memory, Info-ZIP streams: ours / zlib (speed)",
        MiBs(memDeflate.Size, memDeflate.Ours) / MiBs(memDeflate.Size, memDeflate.Zlib), 1.6,
        false);
  Ratio("Deflate in memory, 7-Zip streams: ours / zlib (speed)",
        MiBs(memDeflate7z.Size, memDeflate7z.Ours) / MiBs(memDeflate7z.Size, memDeflate7z.Zlib),
        1.6, false);
  Ratio("200 MiB Deflate, Info-ZIP: ours / fastest peer", deflate.Ours.Seconds / deflate.Fastest(),
        0.5);
  Ratio("200 MiB Deflate, 7-Zip: ours / fastest peer", deflate7z.Ours.Seconds / deflate7z.Fastest(),
        0.5);
  Ratio("4.46 GB Deflate entry: ours / fastest peer",
        hugeDeflate.Ours.Seconds / hugeDeflate.Fastest(), 0.65);
  Ratio("70,000 small files: ours / tar x", manyFiles.Ours.Seconds / manyTar.Seconds, 1.1);
  Ratio("Deflate64: ours / fastest peer", deflate64.Ours.Seconds / deflate64.Fastest(), 0.85);
  Ratio("stored: ours / tar x", stored.Ours.Seconds / tar.Seconds, 1.1);
  Ratio("5,000 small files: ours / fastest peer", smallFiles.Ours.Seconds / smallFiles.Fastest(),
        0.9);
  const double peak = std::max(
      {deflate.Ours.PeakMiB, deflate7z.Ours.PeakMiB, deflate64.Ours.PeakMiB, stored.Ours.PeakMiB,
       smallFiles.Ours.PeakMiB, manyFiles.Ours.PeakMiB, hugeDeflate.Ours.PeakMiB, hOurs.PeakMiB});
  Ratio("our peak memory on every archive, MiB", peak, 6);

  // The exit status covers our engine and the agreement of the in-memory results. A failed peer
  // tool or a missed target is only printed.
  const bool bAllOk = deflate.Ours.bOk && deflate7z.Ours.bOk && deflate64.Ours.bOk &&
                      stored.Ours.bOk && smallFiles.Ours.bOk && manyFiles.Ours.bOk &&
                      hugeDeflate.Ours.bOk && hOurs.bOk && memDeflate.Ours.bOk &&
                      memDeflate7z.Ours.bOk && memDeflate64.Ours.bOk && memMany.Ours.bOk &&
                      memHuge.Ours.bOk && crc.Ours.bOk;
  return bAllOk ? 0 : 1;
}
