// The generator of machines and updates, and the text form of a case.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "platform/text.h"
#include "tests/fake/fake_platform.h"
#include "tests/fleet/fleet.h"

namespace velmor::fleet {

namespace {

// splitmix64: small, fast, and the same on every machine.
class TRandom {
 public:
  // Cases are repeated from their seed alone, so every value drawn depends on this start value and
  // on how many draws came before it.
  explicit TRandom(uint64_t seed) : State(seed) {}
  // Each call steps State by an odd constant and then mixes a copy of it. The sums and products
  // wrap at 64 bits, which unsigned arithmetic defines, so a seed gives the same sequence under
  // every compiler.
  uint64_t Next() {
    uint64_t z = (State += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1 and takes one draw. n must be above 0: with 0 the remainder divides by zero.
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
  // Takes one draw even at 0 or 100 percent, where the answer is fixed, so changing a percentage
  // does not by itself shift the draws after it. Below gives 0 to 99, so 0 is never true and 100
  // always is.
  bool Chance(int percent) { return Below(100) < percent; }
  // An entry listed twice is twice as likely. The list must not be empty. The result refers into
  // items, so when a caller passes a temporary list it has to copy the value within the same
  // statement.
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(Below(static_cast<int>(items.size())))];
  }

 private:
  uint64_t State;
};

struct TCodePageNames {
  uint32_t CodePage;
  std::vector<std::u16string> Names;  // each encodable in the code page
};

// Names the code pages can write; ポ and 億 end in the byte 7C, ソ, 表, 許
// and 功 in 5C.
const std::vector<TCodePageNames>& CodePages() {
  // Make relies on the order and the number here: it takes entry 0 by its place and draws the
  // others with Below(6), so a new page needs that 6 changed too.
  static const std::vector<TCodePageNames> pages = {
      {1252, {u"Caf\u00E9", u"\u00DCbersicht", u"App"}},
      {932, {u"サポート", u"ソ表", u"App"}},
      {936, {u"你好", u"億", u"正在更新"}},
      {949, {u"App", u"Tools"}},
      {950, {u"許功", u"功"}},
      {65001, {u"\u00FCber", u"日本", u"App"}},
  };
  return pages;
}

// Repeated values are weights: 0x20 stands three times among eight, so it comes up in three draws
// of eight.
const std::vector<uint32_t> Attributes = {0x20, 0x20, 0x20, 0x21, 0x22, 0x24, 0x23, 0x80};
// The errors an injected failure can carry. 0 has no place here, since as an answer of FailCall it
// lets the call act.
const std::vector<uint32_t> Errors = {32, 5, 112, 3};
const std::vector<uint32_t> Accesses = {0x80000000u, 0xC0000000u, 0};
const std::vector<uint32_t> Shares = {0, 1, 2, 3, 4, 5, 7};

// Unique in a machine: the generator numbers its files.
std::string OldBytes(const std::u16string& path) { return "old " + ToUtf8(ExtractFileName(path)); }
// The prefix is what tells a replaced file from an untouched one: tool3.exe holds "old tool3.exe"
// before the update and "new tool3.exe" after it.
std::string NewBytes(const std::u16string& path) { return "new " + ToUtf8(ExtractFileName(path)); }

// The draws of one case are made in a fixed order: those inside braces go
// left to right, never two among a call's arguments, whose order the
// compilers choose.
class TGenerator {
 public:
  explicit TGenerator(uint64_t seed) : Random(seed) { Machine.Seed = seed; }

  // Call it once per generator, as Machine and Counter only grow. The code page and Directory come
  // first because the later steps encode lines with the one and build paths on the other. A draw
  // added or removed anywhere changes what existing seeds produce from that point on.
  TCase Make() {
    // 1252 comes up in half the cases: 40 percent directly, and a sixth of the other 60. Each
    // other page gets 10 percent.
    const TCodePageNames& page =
        Random.Chance(40) ? CodePages()[0] : CodePages()[static_cast<std::size_t>(Random.Below(6))];
    Machine.CodePage = page.CodePage;
    // Has to be set before the first line is made, because AddLine encodes with CpAcp, the code
    // page of this fake system.
    Os.AnsiCodePage = page.CodePage;
    const std::u16string name = Random.Pick(page.Names);
    // Three cases in ten for each ordinary folder, one in ten for the long one. Each choice ends
    // in a backslash, so file names can be appended directly.
    switch (Random.Below(10)) {
      case 0:
      case 1:
      case 2: Directory = u"C:\\App\\"; break;
      case 3:
      case 4:
      case 5: Directory = u"C:\\Program Files\\" + name + u"\\"; break;
      case 6:
      case 7:
      case 8: Directory = u"C:\\Users\\test\\AppData\\Local\\" + name + u"\\bin\\"; break;
      default:  // near the limit: its staged and stepped-aside names pass 260
        // Below(40) gives 200 to 239 letters. With the name App the folder is 208 to 247
        // characters long, and main.exe in it 216 to 255, before any suffix.
        Directory = u"C:\\" +
                    std::u16string(static_cast<std::size_t>(200 + Random.Below(40)), u'd') + u"\\" +
                    name + u"\\";
    }
    Machine.MainProgram = Directory + (Random.Chance(70) ? u"main.exe" : name + u".exe");
    // '0' and '2' have two chances in five each, '1' has one.
    Machine.FinishDigit = Random.Pick(std::vector<char>{'0', '0', '2', '2', '1'});
    AddTarget(Machine.MainProgram, true);
    // In half the cases the application is running at the start. It can be killed, does not start
    // again, and otherwise exits by itself after 1 to 30 sleeps.
    if (Random.Chance(50))
      Machine.Processes.push_back({Machine.MainProgram, true, 0, 1 + Random.Below(30), {}, 0, 0});
    MakeShortcuts(name);
    MakeLines(name);
    // No queue line names these files. They are numbered by i, not by Counter, so they leave the
    // numbers of Numbered alone.
    for (int i = Random.Below(3); i > 0; --i)  // for the sweep only
      AddTarget(Directory + u"left" + ToDecimal(static_cast<uint32_t>(i)) + u".dat", true);
    return Machine;
  }

 private:
  // The file as installed (maybe not yet), and its staged new bytes.
  void AddTarget(const std::u16string& path, bool bStaged, const std::string& staged = {}) {
    // The second chance is drawn only when the first fails: 3 percent give a directory, 85 percent
    // of the other 97 (about 82) an installed file, and the remaining 15 or so nothing at the
    // path.
    if (Random.Chance(3)) {
      Machine.Files.push_back({path, {}, 0x10, true});  // a directory where the file should be
    } else if (Random.Chance(85)) {
      Machine.Files.push_back({path, OldBytes(path), Random.Pick(Attributes), false});
    }
    // Does not depend on what was put at path, so new bytes can also wait beside a missing file or
    // a directory. Without bStaged the chance is not drawn at all. An empty staged stands for
    // NewBytes.
    if (bStaged && Random.Chance(90))
      Machine.Files.push_back({path + u".uTMP", staged.empty() ? NewBytes(path) : staged,
                               Random.Pick(Attributes), false});
    // The holder is drawn without regard to the file itself, so Held may name a path where nothing
    // or a directory is. One in five holders cannot be killed. One in twenty has no end of its
    // own, the others let go after 1 to 400 sleeps.
    if (Random.Chance(12)) {  // another program holds it
      const std::u16string holder = u"C:\\Other\\holder.exe";
      // Now and then one that never lets go.
      Machine.Processes.push_back({holder, Random.Chance(80), 0,
                                   Random.Chance(5) ? -1 : 1 + Random.Below(400), path,
                                   Random.Pick(Accesses), Random.Pick(Shares)});
    }
  }

  // Makes 0 to 3 shortcuts. The number i in the name keeps two on the same desktop apart.
  void MakeShortcuts(const std::u16string& name) {
    for (int i = Random.Below(4); i > 0; --i) {
      const std::u16string desktop =
          Random.Chance(50) ? Os.UserDesktop : std::u16string(Os.CommonDesktop);
      std::u16string target = Machine.MainProgram;
      // One in five points to the main program in capitals, which Windows takes for the same file,
      // one in five to another program, and the rest to the main program as written.
      switch (Random.Below(5)) {
        case 0: target = AsciiUpper(target); break;
        case 1: target = u"C:\\Else\\e.exe"; break;
        default: break;
      }
      Machine.Shortcuts.push_back(
          {desktop + u"\\" + name + ToDecimal(static_cast<uint32_t>(i)) + u".lnk", target,
           Random.Below(3)});
    }
  }

  // Changes only a to z: "Café" becomes "CAFé". Other letters stay, so the result differs from the
  // original only in ASCII case.
  static std::u16string AsciiUpper(std::u16string text) {
    for (char16_t& c : text)
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    return text;
  }

  void AddLine(const std::string& kind, const std::u16string& target, const std::u16string& line) {
    // The target stays in UTF-16 and only the line is encoded. In 932 and 936 the second byte of a
    // character can be 7C, the code of "|", so these bytes cannot be cut at every 7C.
    Machine.Lines.push_back({kind, target, Os.WideCharToMultiByte(CpAcp, line)});
  }

  // Counter goes up before it is used, so the first name gets 1. Callers read Counter afterwards
  // to give a shortcut or an archive entry the same number, which works only until the next call
  // here.
  std::u16string Numbered(const std::u16string& stem, const std::u16string& extension) {
    return Directory + stem + ToDecimal(static_cast<uint32_t>(++Counter)) + extension;
  }

  // Builds the main line (70 percent) and 1 to 6 others, then inserts the special lines, so a
  // queue has 1 to 9 lines. The last step may rotate a main line that is still first to a later
  // place: with three lines and a draw of 2, main, a, b becomes a, b, main. A draw of 0 leaves the
  // order alone.
  void MakeLines(const std::u16string& name) {
    if (Random.Chance(70)) AddMainLine();
    for (int i = 1 + Random.Below(6); i > 0; --i) AddOneLine(name);
    if (Random.Chance(30)) {
      const std::u16string report = u"C:\\ProgramData\\App\\update.log";
      // The + 1 allows the place after the last line: three lines give 0 to 3. The report can
      // therefore also come before the main program's line.
      const std::size_t at =
          static_cast<std::size_t>(Random.Below(static_cast<int>(Machine.Lines.size()) + 1));
      Machine.Lines.insert(
          Machine.Lines.begin() + static_cast<std::ptrdiff_t>(at),
          {"report", report, Os.WideCharToMultiByte(CpAcp, report + u"|6|report")});
    }
    // Now and then the whole run all or nothing, wherever the line stands.
    if (Random.Chance(15)) {
      // Drawn from the size as it is now, which includes a report line inserted just before.
      const std::size_t at =
          static_cast<std::size_t>(Random.Below(static_cast<int>(Machine.Lines.size()) + 1));
      Machine.Lines.insert(Machine.Lines.begin() + static_cast<std::ptrdiff_t>(at),
                           {"allornothing", u"*", "*|6|allornothing"});
    }
    // Now and then the main program line is not the first.
    if (Machine.Lines.size() > 1 && Machine.Lines.front().Kind.starts_with("mainexe") &&
        Random.Chance(20))
      std::rotate(Machine.Lines.begin(), Machine.Lines.begin() + 1,
                  Machine.Lines.begin() + 1 + Random.Below(static_cast<int>(Machine.Lines.size())));
  }

  void AddMainLine() {
    static const std::vector<std::u16string> tails = {
        u"|keeplink",  u"|keeplink|restart",     u"|keeplink|norestart",
        u"|norestart", u"|keeplink|externsetup", u"",
        u"|restart"};
    const std::u16string tail = Random.Pick(tails);
    // Both kinds begin with "mainexe", which MakeLines looks for when it moves the line. Only the
    // tail with externsetup, one of seven, needs a kind of its own for the oracle.
    AddLine(tail.find(u"externsetup") != std::u16string::npos ? "mainexe-externsetup" : "mainexe",
            Machine.MainProgram, Machine.MainProgram + u"|0|mainexe" + tail);
  }

  void AddOneLine(const std::u16string& name) {
    // The number of case labels is the weight of a line: each label is one chance in sixteen, and
    // 14 and 15 fall to default.
    const int choice = Random.Below(16);
    switch (choice) {
      case 0:
      case 1: {
        const std::u16string target = Numbered(name, u".dll");
        AddTarget(target, true);
        // One line in five carries an extra field, yet its kind stays "plain", so the oracle
        // expects the same of it as of the bare path.
        AddLine("plain", target, Random.Chance(80) ? target : target + u"|7");
        break;
      }
      case 2: {
        const std::u16string target = Numbered(u"lib\\" + name + u"-core", u".dll");
        AddTarget(target, true);
        AddLine("plain", target, target);
        break;
      }
      case 3: {
        const std::u16string target = Numbered(u"tool", u".exe");
        AddTarget(target, true);
        AddToolProcess(target);
        // Counter still holds the number that Numbered gave the target, so tool3.exe gets
        // Tool3.lnk. One line in twenty leaves this field out.
        const std::u16string link = u"Tool" + ToDecimal(static_cast<uint32_t>(Counter)) + u".lnk";
        AddLine("exerandom", target,
                target + u"|1|exerandom" + (Random.Chance(95) ? u"|" + link : u""));
        break;
      }
      case 4: {
        const std::u16string target = Numbered(u"viewer", u".exe");
        AddTarget(target, true);
        AddLine("shortcut", target,
                target + u"|1|Viewer" + ToDecimal(static_cast<uint32_t>(Counter)) + u".lnk");
        break;
      }
      case 5:
      case 6: AddInstallerLine(); break;
      case 7:
      case 8: AddZipLine(); break;
      case 9:
      case 10:
      case 11:
      // Choices 9 to 12 select rows 0 to 3 of SimpleLines, and default takes row 4, so the order
      // of that table matters here.
      case 12: AddSimpleLine(SimpleLines[choice - 9]); break;
      case 13: Machine.Lines.push_back({"empty", {}, {}}); break;
      default: AddSimpleLine(SimpleLines[4]);
    }
  }

  // A line of a target, maybe staged, maybe run as a tool, and a fixed tail.
  struct TSimpleLine {
    const char* Kind;
    const char16_t* Stem;
    const char16_t* Extension;
    int StagedPercent;
    // Only makes a running process possible: AddToolProcess still leaves it out half the time.
    bool bTool;
    // Appended straight to the path, so it brings its own leading bar. Empty gives a line of the
    // path alone.
    const char16_t* Tail;
  };
  static constexpr TSimpleLine SimpleLines[] = {
      {"killexe", u"svc", u".exe", 100, true, u"|3|killexe"},
      {"deletefile", u"obsolete", u".txt", 0, false, u"|4|deletefile"},
      {"onlykillexe", u"helper", u".exe", 0, true, u"|5|onlykillexe"},
      {"nothing", u"odd", u".dat", 50, false, u"|9|x"},
      {"plain", u"res", u".bin", 100, false, u""},
  };

  void AddSimpleLine(const TSimpleLine& line) {
    const std::u16string target = Numbered(line.Stem, line.Extension);
    AddTarget(target, Random.Chance(line.StagedPercent));
    if (line.bTool) AddToolProcess(target);
    AddLine(line.Kind, target, target + line.Tail);
  }

  // Half the tools are not running. Of those that are, 85 percent can be killed, one in five
  // starts again once or twice after a kill, and half run until killed while the others exit after
  // 1 to 300 sleeps.
  void AddToolProcess(const std::u16string& image) {
    if (!Random.Chance(50)) return;
    Machine.Processes.push_back({image,
                                 Random.Chance(85),
                                 Random.Chance(20) ? 1 + Random.Below(2) : 0,
                                 Random.Chance(50) ? -1 : 1 + Random.Below(300),
                                 {},
                                 0,
                                 0});
  }

  void AddInstallerLine() {
    static const std::vector<std::string> kinds = {"nodeleteParam", "nodelete", "rarsfxnodelete",
                                                   "rarsfx", "installer"};
    const std::string kind = Random.Pick(kinds);
    const std::u16string target = Numbered(u"setup", u".exe");
    AddTarget(target, true);
    // Quick gets 60 percent plus a quarter of the other 40, so 70 in all, and the three other
    // kinds 10 each. Below(4) has to match the number of values in TInstallerKind.
    Machine.Installers.push_back(
        {target, static_cast<TInstallerKind>(Random.Chance(60) ? ikQuick : Random.Below(4))});
    // The kind is the oracle's name and the line carries the queue's word, which differ only for
    // "installer", written as "setup".
    std::u16string line = target + u"|2|" + FromUtf8(kind == "installer" ? "setup" : kind);
    // One nodeleteParam line in five goes without its parameter but keeps its kind.
    if (kind == "nodeleteParam" && Random.Chance(80)) line += u"|/S /D=" + Directory;
    AddLine(kind, target, line);
  }

  void AddZipLine() {
    const std::u16string target = Numbered(u"pkg", u".zip");
    const std::string number = std::to_string(Counter);
    // With Counter at 4 this is "zip:pkg4/a.txt=a4;pkg4/sub/b.txt=b". The number keeps the entries
    // of two archives in one case apart. A fixture chosen below replaces the whole text, the empty
    // folder included.
    std::string zip = "zip:pkg" + number + "/a.txt=a" + number + ";pkg" + number + "/sub/b.txt=b";
    if (Random.Chance(30)) zip += ";pkg" + number + "/empty/=";
    // Now and then the archive of a real archiver.
    if (Random.Chance(20))
      zip = "fixture:" + Random.Pick(std::vector<std::string>{
                             "infozip_deflate.zip", "7z_deflate.zip", "7z_deflate64.zip",
                             "infozip_zip64.zip", "7z_stored.zip"});
    AddTarget(target, true, zip);
    // Drawn once and kept, because the kind and the tail of the line must agree.
    const bool bKept = Random.Chance(40);
    AddLine(bKept ? "zip-kept" : "zip", target, target + u"|2|zip" + (bKept ? u"|nodelete" : u""));
  }

  TRandom Random;
  TCase Machine;
  fake::TFakePlatform Os;  // the code page's conversions and the desktops' names
  // Ends in a backslash from Make on; Numbered and the left-over files rely on it.
  std::u16string Directory;
  int Counter = 0;
};

}  // namespace

TCase Generate(uint64_t seed) {
  TCase machine = TGenerator(seed).Make();
  // A second stream, so the draws for faults cannot change the machine: the seed alone fixes it,
  // whatever faults are added.
  TRandom random(seed ^ 0x5EEDFA17u);
  // Below 35 the run stays clean, 35 to 64 asks for failing calls, and 65 to 99 for a kill.
  const int mode = random.Below(100);
  if (mode < 35) return machine;
  // Runs the machine once to learn how many operations there are, so that the faults drawn below
  // fall inside the run.
  const TOutcome clean = Measure(machine);
  // A machine without a call that can fail goes on to the kill branch, even when the draw asked
  // for failures.
  if (mode < 65 && clean.FallibleCalls > 0) {
    // One or two faults, each at 1 to FallibleCalls, since At counts from 1. The two are drawn
    // separately and may name the same call.
    for (int i = 1 + random.Below(2); i > 0; --i)
      machine.Faults.push_back(
          {fkFail, 1 + random.Next() % clean.FallibleCalls, random.Pick(Errors), false, {}});
  } else if (clean.Operations > 1) {
    // The last operation is left out: with 10 operations the kill falls at 1 to 9. The test for
    // more than one operation also keeps the remainder from dividing by zero.
    machine.Faults.push_back(
        {fkKill, 1 + random.Next() % (clean.Operations - 1), 0, random.Chance(50), {}});
    // nsNone is not in the list, so a generated kill is followed by another start; the one with
    // arguments has two chances in five.
    machine.Next = random.Pick(std::vector<TNextStart>{nsArguments, nsArguments, nsNoArguments,
                                                       nsNextLogon, nsStagedAgain});
  }
  return machine;
}

std::string FaultProfile(const TCase& machine) {
  // Indexed by machine.Next, so the order must be that of TNextStart.
  static const char* const next[] = {"", "+arguments", "+no-arguments", "+next-logon",
                                     "+staged-again"};
  const bool bKill = std::any_of(machine.Faults.begin(), machine.Faults.end(),
                                 [](const TFault& fault) { return fault.Kind == fkKill; });
  const bool bFail = std::any_of(machine.Faults.begin(), machine.Faults.end(),
                                 [](const TFault& fault) { return fault.Kind == fkFail; });
  if (!bKill) return bFail ? "fail" : "clean";
  // Next counts only after a kill. A case with both faults and a next logon gives
  // "fail+kill+next-logon".
  return std::string(bFail ? "fail+kill" : "kill") + next[machine.Next];
}

// --- the text form --------------------------------------------------------------

namespace {

// Bytes as they can stand in a raw string: printable ASCII, the rest as \xHH.
std::string Escaped(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    // Where char is signed, byte 83 would be negative: it would fail the range test and print as
    // more than two hex digits.
    const auto b = static_cast<unsigned char>(c);
    // The bar is escaped because Fields cuts at it, the backslash because it begins an escape.
    // Line breaks fall outside the range, so an item stays on one line.
    if (b >= 0x20 && b < 0x7F && b != '\\' && b != '|') {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

std::string Unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs both digits to be there; a backslash without a whole escape after it is copied as it
    // is. An escape without hex digits makes stoi throw.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
      // Together with the loop's own step this passes the four characters of "\x7C".
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Keeps empty fields, so the places stay fixed: "line|empty||" gives four fields, the last two
// empty. Even an empty text gives one field, which ParseCase needs for f[0].
std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t bar = text.find('|'); bar != std::string::npos; bar = text.find('|', start)) {
    fields.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
  fields.push_back(text.substr(start));
  return fields;
}

// Written by index and read back by IndexOf, so the order must follow TNextStart, as that of
// InstallerNames must follow TInstallerKind.
const char* const NextNames[] = {"none", "arguments", "no-arguments", "next-logon", "staged-again"};
const char* const InstallerNames[] = {"quick", "slow", "fails-to-start", "deletes-itself"};

template <std::size_t N>
int IndexOf(const char* const (&names)[N], const std::string& name) {
  for (std::size_t i = 0; i < N; ++i)
    if (name == names[i]) return static_cast<int>(i);
  // An unknown or missing name gives the first value: "none" for the next start, "quick" for an
  // installer.
  return 0;
}

// Written without a prefix; ParseCase reads these fields in base 16.
std::string Hex(uint32_t value) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", value);
  return hex;
}

}  // namespace

// One item a line: its word, then its fields cut at "|".
std::string CaseText(const TCase& machine) {
  // ParseCase reads the fields by their place, so a change to a line here needs the same change
  // there. Contents, line bytes and a fault's call are escaped; paths are written as they are and
  // must hold no bar or line break, which Windows file names cannot.
  std::ostringstream out;
  out << "seed|" << machine.Seed << "\n";
  out << "codepage|" << machine.CodePage << "\n";
  out << "main|" << ToUtf8(machine.MainProgram) << "|" << machine.FinishDigit << "\n";
  for (const TFileCase& file : machine.Files)
    out << (file.bDirectory ? "dir|" : "file|") << Hex(file.Attributes) << "|" << ToUtf8(file.Path)
        << "|" << Escaped(file.Content) << "\n";
  for (const TShortcutCase& link : machine.Shortcuts)
    out << "link|" << ToUtf8(link.Path) << "|" << ToUtf8(link.Target) << "|" << link.Properties
        << "\n";
  for (const TProcessCase& process : machine.Processes)
    out << "process|" << ToUtf8(process.Image) << "|" << process.bTerminable << "|"
        << process.ComeBacks << "|" << process.Lifetime << "|" << ToUtf8(process.Held) << "|"
        << Hex(process.Access) << "|" << Hex(process.Share) << "\n";
  for (const TInstallerCase& installer : machine.Installers)
    out << "installer|" << ToUtf8(installer.Image) << "|" << InstallerNames[installer.Kind] << "\n";
  for (const TLineCase& line : machine.Lines)
    out << "line|" << line.Kind << "|" << ToUtf8(line.Target) << "|" << Escaped(line.Bytes) << "\n";
  for (const TFault& fault : machine.Faults)
    out << (fault.Kind == fkKill ? "kill|" : "fail|") << fault.At << "|" << fault.Error << "|"
        << fault.bWithInstallers << "|" << Escaped(fault.Call) << "\n";
  out << "next|" << NextNames[machine.Next] << "\n";
  return out.str();
}

// Each line is taken by its first word. Blank lines and unknown words are passed over, what is not
// mentioned keeps its default, and repeated items are appended in their order, which matters for
// the queue's lines.
TCase ParseCase(const std::string& text) {
  TCase machine;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> f = Fields(line);
    const std::string& word = f[0];
    // A field missing from the end of a line reads as empty, and through number and hex as 0, so a
    // shortened row still parses.
    auto at = [&](std::size_t i) { return i < f.size() ? f[i] : std::string(); };
    auto u16 = [&](std::size_t i) { return FromUtf8(at(i)); };
    // Signed, because a Lifetime of -1 is written as such. Text that is not a number throws.
    auto number = [&](std::size_t i) { return std::stoll(at(i).empty() ? "0" : at(i)); };
    auto hex = [&](std::size_t i) {
      return static_cast<uint32_t>(std::stoul(at(i).empty() ? "0" : at(i), nullptr, 16));
    };
    if (word == "seed") {
      // Read as unsigned, since a seed may use all 64 bits, and number would throw for one above
      // the signed range. The value is required here: an empty one throws.
      machine.Seed = std::stoull(at(1));
    } else if (word == "codepage") {
      machine.CodePage = static_cast<uint32_t>(number(1));
    } else if (word == "main") {
      machine.MainProgram = u16(1);
      machine.FinishDigit = at(2).empty() ? '0' : at(2)[0];
    } else if (word == "file" || word == "dir") {
      // The text puts the attributes before the path, the struct after the content, hence the
      // order 2, 3, 1.
      machine.Files.push_back({u16(2), Unescaped(at(3)), hex(1), word == "dir"});
    } else if (word == "link") {
      machine.Shortcuts.push_back({u16(1), u16(2), static_cast<int>(number(3))});
    } else if (word == "process") {
      machine.Processes.push_back({u16(1), number(2) != 0, static_cast<int>(number(3)),
                                   static_cast<int>(number(4)), u16(5), hex(6), hex(7)});
    } else if (word == "installer") {
      machine.Installers.push_back(
          {u16(1), static_cast<TInstallerKind>(IndexOf(InstallerNames, at(2)))});
    } else if (word == "line") {
      machine.Lines.push_back({at(1), u16(2), Unescaped(at(3))});
    } else if (word == "kill" || word == "fail") {
      machine.Faults.push_back({word == "kill" ? fkKill : fkFail, static_cast<uint64_t>(number(1)),
                                static_cast<uint32_t>(number(2)), number(3) != 0,
                                Unescaped(at(4))});
    } else if (word == "next") {
      machine.Next = static_cast<TNextStart>(IndexOf(NextNames, at(1)));
    }
  }
  return machine;
}

}  // namespace velmor::fleet
