// Extraction speed and memory, side by side in one run: our zip engine (the
// same reader, inflaters and CRC checks as the product, over POSIX files)
// against Info-ZIP unzip, 7-Zip and tar on the same archives, and our
// Deflate64 inflater beside zlib's inflate in memory.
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
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"
#include "services/archive/inflater.h"
#include "services/archive/zip_reader.h"

namespace fs = std::filesystem;
using namespace velmor;

namespace {

constexpr int Runs = 3;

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
  std::size_t ReadAt(uint64_t offset, uint8_t* buffer, std::size_t count) override {
    const ssize_t n = pread(File, buffer, count, static_cast<off_t>(offset));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

 private:
  int File;
  uint64_t Length = 0;
};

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
  void DiscardFile() override {
    if (File < 0) return;
    CloseFile();
    unlink(Current.c_str());
  }

 private:
  std::string Full(const std::u16string& path) const {
    std::string p = ToUtf8(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    return Root + "/" + p;
  }
  std::string Root, Current;
  int File = -1;
};

void ExtractWithEngine(const std::string& archive, const std::string& destination) {
  TPosixSource source(archive);
  TZipReader reader(source, {1252, [](uint32_t, const std::string& bytes) { return FromUtf8(bytes); }});
  TPosixSink sink(destination);
  reader.ExtractAll(sink);
}

// --- corpora -------------------------------------------------------------------

struct TRandom {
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
  static const char* const words[] = {"update", "velmor", "file", "the", "of", "program", "window", "value",
                                      "return", "static", "const", "int", "string", "error", "data", "path",
                                      "\r\n", "    ", "{", "}", "(", ");", "0x", "resource", "version"};
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    const uint64_t r = random.Next();
    if (kind == 0) {
      out += words[r % 25];
      out += ' ';
    } else if (kind == 1) {
      char record[32];
      std::snprintf(record, sizeof record, "%08llu|%04u|", static_cast<unsigned long long>(out.size() / 16),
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
    const int kind = r % 10 < 5 ? 0 : r % 10 < 9 ? 1 : 2;
    WriteFile(root / Numbered("d", i % 17, "") / Numbered("f", i, ".dat"),
              Content(random, size + r % 1000, kind));
    total += size;
  }
}

void MakeSmallCorpus(const fs::path& root) {
  TRandom random{12345};
  for (int i = 0; i < 5000; ++i)
    WriteFile(root / Numbered("dir", i % 50, "") / Numbered("small", i, ".txt"),
              Content(random, 200 + random.Next() % 8000, i % 3 == 0 ? 1 : 0));
}

// A 4.5 GiB stored archive: one file of repeated random megabytes.
void MakeHugeCorpus(const fs::path& root) {
  TRandom random{777};
  const std::string block = Content(random, 1 << 20, 2);
  fs::create_directories(root);
  FILE* f = std::fopen((root / "huge.bin").c_str(), "wb");
  for (int i = 0; i < 4608; ++i) std::fwrite(block.data(), 1, block.size(), f);
  std::fclose(f);
}

int Shell(const std::string& command) {
  std::fflush(stdout);
  return std::system(command.c_str());
}

// --- measuring -----------------------------------------------------------------

struct TMeasure {
  double Seconds = 0;  // the best of the runs
  double PeakMiB = 0;  // the largest of the runs
  bool bOk = true;
};

// Runs argv under GNU time, which reports the peak resident set of its child
// alone (a child forked from this process would start with this one's).
TMeasure Measure(const std::vector<std::string>& argv, const fs::path& out, const fs::path& report) {
  TMeasure m{1e9, 0, true};
  std::vector<std::string> command = {"/usr/bin/time", "-f", "%M", "-o", report.string()};
  command.insert(command.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (int run = 0; run < Runs; ++run) {
    fs::remove_all(out);
    fs::create_directories(out);
    Shell("sync");
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      execv(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double kib = 0;
    if (FILE* f = std::fopen(report.c_str(), "r")) {
      if (std::fscanf(f, "%lf", &kib) != 1) kib = 0;
      std::fclose(f);
    }
    m.Seconds = std::min(m.Seconds, seconds);
    m.PeakMiB = std::max(m.PeakMiB, kib / 1024);
    m.bOk = m.bOk && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  fs::remove_all(out);
  return m;
}

void Row(const char* corpus, const char* tool, const TMeasure& m) {
  std::printf("| %-22s | %-16s | %8.3f | %8.1f |%s\n", corpus, tool, m.Seconds, m.PeakMiB, m.bOk ? "" : " FAILED");
}

void Ratio(const char* what, double value, double target, bool bAtMost = true) {
  const bool bMet = bAtMost ? value <= target : value >= target;
  std::printf("| %-56s | %5.2f | %s %.2f | %s |\n", what, value, bAtMost ? "<=" : ">=", target,
              bMet ? "met" : "NOT met");
}

// --- inflating in memory --------------------------------------------------------

// The raw data of the first entry of a zip (its local header has the sizes).
std::string FirstEntryData(const fs::path& zip) {
  FILE* f = std::fopen(zip.c_str(), "rb");
  uint8_t h[30];
  std::fread(h, 1, 30, f);
  const uint32_t compressed = h[18] | h[19] << 8 | h[20] << 16 | static_cast<uint32_t>(h[21]) << 24;
  std::fseek(f, 30 + (h[26] | h[27] << 8) + (h[28] | h[29] << 8), SEEK_SET);
  std::string data(compressed, '\0');
  std::fread(data.data(), 1, data.size(), f);
  std::fclose(f);
  return data;
}

template <class TJob>
double BestSeconds(TJob job) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    job();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void InflaterThroughput(const fs::path& work) {
  const std::string deflate64 = FirstEntryData(work / "sample_deflate64.zip");
  const std::string deflate = FirstEntryData(work / "sample_deflate.zip");
  std::vector<uint8_t> out(1 << 20);
  uint64_t size64 = 0, size = 0;
  TInflater inflater;
  const double ours = BestSeconds([&] {
    std::size_t at = 0;
    size64 = 0;
    inflater.Inflate(
        TInflateMethod::imDeflate64,
        [&](uint8_t* buffer, std::size_t capacity) {
          const std::size_t n = std::min(capacity, deflate64.size() - at);
          std::memcpy(buffer, deflate64.data() + at, n);
          at += n;
          return n;
        },
        [&](const uint8_t*, std::size_t n) { size64 += n; });
  });
  const double zlib = BestSeconds([&] {
    z_stream s{};
    inflateInit2(&s, -MAX_WBITS);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflate.data()));
    s.avail_in = static_cast<uInt>(deflate.size());
    size = 0;
    int status = Z_OK;
    while (status == Z_OK) {
      s.next_out = out.data();
      s.avail_out = static_cast<uInt>(out.size());
      status = inflate(&s, Z_NO_FLUSH);
      size += out.size() - s.avail_out;
    }
    inflateEnd(&s);
  });
  const double oursMiBs = size64 / ours / (1 << 20), zlibMiBs = size / zlib / (1 << 20);
  std::printf("\nIn memory, the same %.0f MiB of content (7-Zip's Deflate64 and Deflate streams):\n\n",
              size64 / double(1 << 20));
  std::printf("| inflater                        | MiB/s  |\n|---|---|\n");
  std::printf("| ours, Deflate64                 | %6.0f |\n| zlib inflate, Deflate            | %6.0f |\n", oursMiBs,
              zlibMiBs);
  std::printf("\n| ratio | value | target | |\n|---|---|---|---|\n");
  Ratio("Deflate64 inflater throughput / zlib inflate", oursMiBs / zlibMiBs, 0.9, false);
}

}  // namespace

int main(int argc, char** argv) {
  // The engine's own runs: this program again, in a process of its own.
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
  const fs::path work = fs::absolute(argv[1]);
  fs::create_directories(work);
  const fs::path mixed = work / "mixed", small = work / "small", huge = work / "huge";
  auto need = [&](const fs::path& p) { return !fs::exists(p); };
  if (need(work / "mixed.ok")) {
    std::printf("making the corpora under %s ...\n", work.c_str());
    fs::remove_all(mixed);
    fs::remove_all(small);
    MakeMixedCorpus(mixed);
    MakeSmallCorpus(small);
    const std::string m = mixed.string(), s = small.string(), w = work.string();
    for (const char* name : {"mixed_deflate.zip", "mixed_deflate64.zip", "mixed_stored.zip", "mixed.tar",
                             "small_deflate.zip", "sample_deflate.zip", "sample_deflate64.zip"})
      fs::remove(work / name);
    Shell("cd '" + m + "' && zip -q -r '" + w + "/mixed_deflate.zip' .");
    Shell("cd '" + m + "' && 7zz a -bd -bso0 -tzip -mm=Deflate64 '" + w + "/mixed_deflate64.zip' .");
    Shell("cd '" + m + "' && zip -q -r -0 '" + w + "/mixed_stored.zip' .");
    Shell("cd '" + m + "' && tar cf '" + w + "/mixed.tar' .");
    Shell("cd '" + s + "' && zip -q -r '" + w + "/small_deflate.zip' .");
    Shell("cd '" + m + "' && cat $(ls d0/* d1/* | head -40) | head -c 67108864 > '" + w + "/sample.bin'");
    Shell("cd '" + w + "' && 7zz a -bd -bso0 -tzip -mm=Deflate sample_deflate.zip sample.bin");
    Shell("cd '" + w + "' && 7zz a -bd -bso0 -tzip -mm=Deflate64 sample_deflate64.zip sample.bin");
    WriteFile(work / "mixed.ok", "");
  }
  if (need(work / "huge_stored.zip")) {
    std::printf("making the 4.5 GiB archive ...\n");
    MakeHugeCorpus(huge);
    Shell("cd '" + huge.string() + "' && zip -q -0 '" + work.string() + "/huge_stored.zip.part' huge.bin && mv '" +
          work.string() + "/huge_stored.zip.part' '" + work.string() + "/huge_stored.zip'");
    fs::remove_all(huge);
  }

  const fs::path out = work / "out";
  const std::string o = out.string();
  const fs::path report = work / "peak.txt";
  auto unzip = [&](const fs::path& zip) {
    return Measure({"/usr/bin/unzip", "-qq", "-o", zip.string(), "-d", o}, out, report);
  };
  auto sevenZip = [&](const fs::path& zip) {
    return Measure({"/usr/bin/7zz", "x", "-y", "-bd", "-bso0", "-o" + o, zip.string()}, out, report);
  };
  auto ours = [&](const fs::path& zip) { return Measure({self, "--extract", zip.string(), o}, out, report); };

  std::printf("\nWall time (best of %d) and peak memory (largest resident set), one run:\n\n", Runs);
  std::printf("| %-22s | %-16s | %8s | %8s |\n|---|---|---|---|\n", "archive", "tool", "wall s", "peak MiB");
  struct TRows {
    TMeasure Ours, Unzip, SevenZip;
  };
  auto compare = [&](const char* label, const fs::path& zip) {
    const TRows rows{ours(zip), unzip(zip), sevenZip(zip)};
    Row(label, "our engine", rows.Ours);
    Row(label, "unzip -qq -o", rows.Unzip);
    Row(label, "7zz x -y", rows.SevenZip);
    return rows;
  };
  const TRows deflate = compare("200 MiB Deflate", work / "mixed_deflate.zip");
  const TRows deflate64 = compare("200 MiB Deflate64", work / "mixed_deflate64.zip");
  const TRows stored = compare("200 MiB stored", work / "mixed_stored.zip");
  const TMeasure tar = Measure({"/usr/bin/tar", "xf", (work / "mixed.tar").string(), "-C", o}, out, report);
  Row("200 MiB stored (tar)", "tar x", tar);
  const TRows smallFiles = compare("5,000 small files", work / "small_deflate.zip");
  const TMeasure hOurs = ours(work / "huge_stored.zip");
  Row("4.5 GiB stored, zip64", "our engine", hOurs);

  std::printf("\n| ratio of wall times (lower is better) | value | target | |\n|---|---|---|---|\n");
  auto faster = [](const TRows& rows) { return std::min(rows.Unzip.Seconds, rows.SevenZip.Seconds); };
  Ratio("Deflate: ours / faster of unzip and 7zz", deflate.Ours.Seconds / faster(deflate), 0.85);
  Ratio("Deflate64: ours / 7zz", deflate64.Ours.Seconds / deflate64.SevenZip.Seconds, 0.85);
  Ratio("Deflate64: ours / unzip", deflate64.Ours.Seconds / deflate64.Unzip.Seconds, 0.85);
  Ratio("stored: ours / tar x", stored.Ours.Seconds / tar.Seconds, 1.1);
  Ratio("5,000 small files: ours / faster of unzip and 7zz", smallFiles.Ours.Seconds / faster(smallFiles), 0.9);
  const double peak = std::max({deflate.Ours.PeakMiB, deflate64.Ours.PeakMiB, stored.Ours.PeakMiB,
                                smallFiles.Ours.PeakMiB, hOurs.PeakMiB});
  Ratio("our peak memory on every archive, MiB", peak, 8);

  InflaterThroughput(work);
  const bool bAllOk = deflate.Ours.bOk && deflate64.Ours.bOk && stored.Ours.bOk && smallFiles.Ours.bOk && hOurs.bOk;
  return bAllOk ? 0 : 1;
}
