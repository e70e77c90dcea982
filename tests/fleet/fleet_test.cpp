// The fleet's fixed seeds, run by make test, and the reduced cases of the
// faults it found, kept as rows once mended.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/fleet/fleet.h"

namespace velmor::fleet {
namespace {

constexpr uint64_t FixedSeeds = 1500;

// The faults the fleet finds that are not mended yet, each as the invariant
// it breaks and the faults that show it ("*": any). A class leaves this
// table when its fix lands; from then on the seeds hold it.
const std::set<std::pair<std::string, std::string>> OpenFaults = {
    // After the update was staged again, the next start's report says
    // "failed" of a line that did its work: a few in a million machines, none
    // in the fixed seeds.
    {"report-truth", "kill+staged-again"},
};

bool IsOpen(const std::string& invariant, const std::string& profile) {
  return OpenFaults.contains({invariant, profile}) || OpenFaults.contains({invariant, "*"});
}

TEST(Fleet, TheFixedSeedsBreakNoInvariantBeyondTheOpenFaults) {
  std::map<std::string, int> broken, open;
  std::map<std::string, uint64_t> firstSeed;
  for (uint64_t seed = 1; seed <= FixedSeeds; ++seed) {
    const TCase machine = Generate(seed);
    const std::string profile = FaultProfile(machine);
    for (const TViolation& violation : RunCase(machine).Violations) {
      const std::string key = violation.Invariant + " (" + profile + ")";
      if (IsOpen(violation.Invariant, profile)) {
        ++open[key];
      } else if (broken[key]++ == 0) {
        firstSeed[key] = seed;
        ADD_FAILURE() << key << " at seed " << seed << ": " << violation.Detail
                      << "\n(make fleet N=1 SEED=" << seed << " prints its reduced case)";
      }
    }
  }
  for (const auto& [key, count] : broken) std::cout << "broken: " << key << " " << count << "\n";
  for (const auto& [key, count] : open) std::cout << "open:   " << key << " " << count << "\n";
}

// The reduced cases of the faults the fleet found. An open row must still
// break its invariant (the fault is there and the fleet shows it); once the
// fault is mended the row is marked so and must keep the invariant.
struct TReducedCase {
  const char* Invariant;
  bool bOpen;
  const char* Case;
};

const TReducedCase ReducedCases[] = {
    // Cut while it read its queue, before its record: the next logon and the start from the
    // desktop know nothing of it. (kill+next-logon) Mended: nothing was changed, and the fleet
    // accepts the application whole and old with its update still staged.
    {"no-less-than-uncut", false, R"fleet(
seed|8
codepage|1252
main|C:\Program Files\App\main.exe|2
file|23|C:\Program Files\App\res6.bin.uTMP|new res6.bin
line|zip-kept|C:\Program Files\App\pkg1.zip|C:\x5CProgram Files\x5CApp\x5Cpkg1.zip\x7C2\x7Czip\x7Cnodelete
line|plain|C:\Program Files\App\App2.dll|C:\x5CProgram Files\x5CApp\x5CApp2.dll
line|zip|C:\Program Files\App\pkg3.zip|C:\x5CProgram Files\x5CApp\x5Cpkg3.zip\x7C2\x7Czip
line|nothing|C:\Program Files\App\odd4.dat|C:\x5CProgram Files\x5CApp\x5Codd4.dat\x7C9\x7Cx
line|plain|C:\Program Files\App\res5.bin|C:\x5CProgram Files\x5CApp\x5Cres5.bin
line|plain|C:\Program Files\App\res6.bin|C:\x5CProgram Files\x5CApp\x5Cres6.bin
kill|1|0|1|ReadFile(211)
next|next-logon
)fleet"},
    // Cut while it made its run marker, before its record. (kill+no-arguments) Mended: as above.
    {"no-less-than-uncut", false, R"fleet(
seed|73
codepage|932
main|C:\Users\test\AppData\Local\App\bin\main.exe|2
file|20|C:\Users\test\AppData\Local\App\bin\tool1.exe.uTMP|new tool1.exe
line|mainexe|C:\Users\test\AppData\Local\App\bin\main.exe|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Cmain.exe\x7C0\x7Cmainexe\x7Ckeeplink\x7Crestart
line|exerandom|C:\Users\test\AppData\Local\App\bin\tool1.exe|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Ctool1.exe\x7C1\x7Cexerandom\x7CTool1.lnk
line|zip|C:\Users\test\AppData\Local\App\bin\pkg2.zip|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Cpkg2.zip\x7C2\x7Czip
line|nothing|C:\Users\test\AppData\Local\App\bin\odd3.dat|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Codd3.dat\x7C9\x7Cx
kill|1|0|1|CreateMutexW(FALSE, Local\x5CVelmorUpdater.UpdateRun.f2eefe669d81a713)
next|no-arguments
)fleet"},
    // Cut as its report's fresh file was made, before any record: the ".new" stays.
    // (kill+next-logon) Mended: the record's header comes first, and the run it names opens its
    // report again, which removes what the cut left.
    {"nothing-left-behind", false, R"fleet(
seed|13366
codepage|932
main|C:\App\ソ表.exe|2
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
kill|1|0|1|GetFileInformationByHandle
next|next-logon
)fleet"},
    // The same, then a start without arguments. (kill+no-arguments)
    {"nothing-left-behind", false, R"fleet(
seed|13990
codepage|949
main|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\Tools\Tools.exe|2
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
kill|1|0|1|GetFileInformationByHandle
next|no-arguments
)fleet"},
    // Cut at the flush of the record's first write: its fresh file stays, as the next run of the
    // queue writes no record. (kill+arguments) Mended: every run writes its header, and its end
    // removes what a cut write left.
    {"nothing-left-behind", false, R"fleet(
seed|75209
codepage|1252
main|C:\App\main.exe|2
file|80|C:\App\res1.bin|old res1.bin
file|20|C:\App\res1.bin.uTMP|new res1.bin
process|C:\Other\holder.exe|0|0|105|C:\App\res1.bin|C0000000|5
line|plain|C:\App\res1.bin|C:\x5CApp\x5Cres1.bin
kill|1|0|0|FlushFileBuffers
next|arguments
)fleet"},
    // Two failing moves in the sweep: the old file stays aside, the new one staged. (fail)
    // Mended: without a step-aside the sweep replaces in one move.
    {"destination-kept", false, R"fleet(
seed|86
codepage|1252
main|C:\Users\test\AppData\Local\Übersicht\bin\Übersicht.exe|0
file|20|C:\Users\test\AppData\Local\Übersicht\bin\left1.dat|old left1.dat
file|22|C:\Users\test\AppData\Local\Übersicht\bin\left1.dat.uTMP|new left1.dat
line|plain|C:\Users\test\AppData\Local\Übersicht\bin\Übersicht2.dll|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5C\xDCbersicht\x5Cbin\x5C\xDCbersicht2.dll
fail|1|5|0|MoveFileW(C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5C\xC3\x9Cbersicht\x5Cbin\x5Cleft1.dat, C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5C\xC3\x9Cbersicht\x5Cbin\x5Cleft1.dat.uOLD4242)
fail|1|112|0|MoveFileW(C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5C\xC3\x9Cbersicht\x5Cbin\x5Cleft1.dat.uTMP, C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5C\xC3\x9Cbersicht\x5Cbin\x5Cleft1.dat)
next|none
)fleet"},
    // The sweep's old file, a running image, cannot be deleted and its move back fails once: the
    // destination is gone. (fail) Mended: the move back is tried again, as a restore is.
    {"destination-kept", false, R"fleet(
seed|156398
codepage|1252
main|C:\Users\test\AppData\Local\App\bin\main.exe|2
file|21|C:\Users\test\AppData\Local\App\bin\main.exe|old main.exe
file|20|C:\Users\test\AppData\Local\App\bin\main.exe.uTMP|new main.exe
file|20|C:\Users\test\AppData\Local\App\bin\tool5.exe|old tool5.exe
file|20|C:\Users\test\AppData\Local\App\bin\tool5.exe.uTMP|new tool5.exe
process|C:\Users\test\AppData\Local\App\bin\main.exe|1|0|28||0|0
process|C:\Users\test\AppData\Local\App\bin\tool5.exe|0|0|-1||0|0
line|exerandom|C:\Users\test\AppData\Local\App\bin\tool5.exe|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Ctool5.exe\x7C1\x7Cexerandom
fail|1|32|0|MoveFileW(C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Cmain.exe.uOLD4242, C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Cmain.exe)
next|none
)fleet"},
    // Cut in the sweep after the old file stepped aside; the next logon does not put it back.
    // (kill+next-logon) Mended: the run's next-logon entry finishes it.
    {"destination-kept", false, R"fleet(
seed|2514
codepage|950
main|C:\Program Files\功\main.exe|2
file|80|C:\Program Files\功\left2.dat|old left2.dat
file|80|C:\Program Files\功\left2.dat.uTMP|new left2.dat
line|mainexe|C:\Program Files\功\main.exe|C:\x5CProgram Files\x5C\xA5\x5C\x5Cmain.exe\x7C0\x7Cmainexe\x7Ckeeplink
kill|1|0|0|MoveFileW(C:\x5CProgram Files\x5C\xE5\x8A\x9F\x5Cleft2.dat.uTMP, C:\x5CProgram Files\x5C\xE5\x8A\x9F\x5Cleft2.dat)
next|next-logon
)fleet"},
    // The same, then a start without arguments. (kill+no-arguments)
    {"destination-kept", false, R"fleet(
seed|436
codepage|1252
main|C:\Users\test\AppData\Local\Übersicht\bin\main.exe|2
file|23|C:\Users\test\AppData\Local\Übersicht\bin\viewer2.exe|old viewer2.exe
file|23|C:\Users\test\AppData\Local\Übersicht\bin\viewer2.exe.uTMP|new viewer2.exe
line|empty||
kill|1|0|0|MoveFileW(C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5C\xC3\x9Cbersicht\x5Cbin\x5Cviewer2.exe.uTMP, C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5C\xC3\x9Cbersicht\x5Cbin\x5Cviewer2.exe)
next|no-arguments
)fleet"},
    // Cut between a move and its attributes: the archive keeps the staged read-only attribute and
    // cannot be deleted. (kill+arguments) Mended: the next start sets the attribute first.
    {"no-less-than-uncut", false, R"fleet(
seed|10403
codepage|949
main|C:\App\main.exe|2
file|23|C:\App\pkg2.zip.uTMP|fixture:7z_deflate64.zip
line|zip|C:\App\pkg2.zip|C:\x5CApp\x5Cpkg2.zip\x7C2\x7Czip
kill|1|0|0|SetFileAttributesW(C:\x5CApp\x5Cpkg2.zip, 0x20)
next|arguments
)fleet"},
    // The next logon does not finish a cut-off run. (kill+next-logon)
    // Mended: the run's header and next-logon entry are written before its wait.
    {"no-less-than-uncut", false, R"fleet(
seed|5
codepage|1252
main|C:\Program Files\Übersicht\main.exe|0
file|21|C:\Program Files\Übersicht\main.exe|old main.exe
file|21|C:\Program Files\Übersicht\main.exe.uTMP|new main.exe
file|80|C:\Program Files\Übersicht\res2.bin.uTMP|new res2.bin
line|mainexe|C:\Program Files\Übersicht\main.exe|C:\x5CProgram Files\x5C\xDCbersicht\x5Cmain.exe\x7C0\x7Cmainexe\x7Cnorestart
line|plain|C:\Program Files\Übersicht\res2.bin|C:\x5CProgram Files\x5C\xDCbersicht\x5Cres2.bin
kill|1|0|0|SetFileAttributesW(C:\x5CProgram Files\x5C\xC3\x9Cbersicht\x5Cres2.bin, 0x20)
next|next-logon
)fleet"},
    // A start without arguments does not finish a cut-off run. (kill+no-arguments)
    {"no-less-than-uncut", false, R"fleet(
seed|2
codepage|1252
main|C:\App\main.exe|1
file|80|C:\App\App2.dll.uTMP|new App2.dll
file|23|C:\App\App4.dll|old App4.dll
file|20|C:\App\App4.dll.uTMP|new App4.dll
line|plain|C:\App\App4.dll|C:\x5CApp\x5CApp4.dll
kill|1|0|1|SetFileAttributesW(C:\x5CApp\x5CApp2.dll, 0x80)
next|no-arguments
)fleet"},
    // The same update staged again: the record of the cut-off run skips a line it had finished.
    // (kill+staged-again)
    {"no-less-than-uncut", false, R"fleet(
seed|92
codepage|1252
main|C:\Program Files\Übersicht\main.exe|2
file|20|C:\Program Files\Übersicht\pkg3.zip.uTMP|zip:pkg3/a.txt=a3;pkg3/sub/b.txt=b;pkg3/empty/=
link|C:\Users\test\Desktop\Übersicht1.lnk|C:\PROGRAM FILES\ÜBERSICHT\MAIN.EXE|0
line|mainexe|C:\Program Files\Übersicht\main.exe|C:\x5CProgram Files\x5C\xDCbersicht\x5Cmain.exe\x7C0\x7Cmainexe\x7Ckeeplink\x7Crestart
line|zip|C:\Program Files\Übersicht\pkg3.zip|C:\x5CProgram Files\x5C\xDCbersicht\x5Cpkg3.zip\x7C2\x7Czip
kill|4|0|0|ShellLink.Load(C:\x5CUsers\x5Ctest\x5CDesktop\x5C\xC3\x9Cbersicht1.lnk, 0)
next|staged-again
)fleet"},
    // The record's deletion fails once: the record stays after the run. (fail)
    {"nothing-left-behind", false, R"fleet(
seed|95
codepage|950
main|C:\App\許功.exe|2
file|22|C:\App\left2.dat.uTMP|new left2.dat
line|mainexe|C:\App\許功.exe|C:\x5CApp\x5C\xB3\x5C\xA5\x5C.exe\x7C0\x7Cmainexe
line|nothing|C:\App\odd1.dat|C:\x5CApp\x5Codd1.dat\x7C9\x7Cx
fail|1|5|0|DeleteFileW(C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CTemp\x5CVelmorUpdater-00a0d8ca99054d3d.run)
next|none
)fleet"},
    // The same move back refused every time, and the next logon's start ends in an escaped error
    // before its sweep: the old file stayed aside. (fail) Mended: the new file takes the name, and
    // the next start settles the aside before its lines.
    {"nothing-left-behind", false, R"fleet(
seed|156398
codepage|1252
main|C:\Users\test\AppData\Local\App\bin\main.exe|2
file|21|C:\Users\test\AppData\Local\App\bin\main.exe|old main.exe
file|20|C:\Users\test\AppData\Local\App\bin\main.exe.uTMP|new main.exe
file|20|C:\Users\test\AppData\Local\App\bin\tool5.exe|old tool5.exe
file|20|C:\Users\test\AppData\Local\App\bin\tool5.exe.uTMP|new tool5.exe
process|C:\Users\test\AppData\Local\App\bin\main.exe|1|0|28||0|0
process|C:\Users\test\AppData\Local\App\bin\tool5.exe|0|0|-1||0|0
line|exerandom|C:\Users\test\AppData\Local\App\bin\tool5.exe|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Ctool5.exe\x7C1\x7Cexerandom
fail|1|32|0|MoveFileW(C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Cmain.exe.uOLD4242, C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Cmain.exe)
fail|1|32|0|MoveFileW(C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Cmain.exe.uOLD4242, C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Cmain.exe)
fail|1|32|0|MoveFileW(C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Cmain.exe.uOLD4242, C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Cmain.exe)
fail|1|32|0|MoveFileW(C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Cmain.exe.uOLD4242, C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Cmain.exe)
next|none
)fleet"},
    // A directory where a file should be, cut in the sweep: it stays aside. (kill+arguments)
    // Mended: a directory never steps aside.
    {"nothing-left-behind", false, R"fleet(
seed|1088
codepage|65001
main|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\App\App.exe|2
dir|10|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\App\App.exe|
file|22|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\App\App.exe.uTMP|new App.exe
line|zip-kept|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\App\pkg1.zip|C:\x5Cdddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\x5CApp\x5Cpkg1.zip\x7C2\x7Czip\x7Cnodelete
kill|1|0|0|DeleteFileW(C:\x5Cdddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\x5CApp\x5CApp.exe.uOLD4242)
next|arguments
)fleet"},
    // The same, then the update staged again. (kill+staged-again)
    {"nothing-left-behind", false, R"fleet(
seed|1233
codepage|65001
main|C:\Program Files\über\main.exe|0
dir|10|C:\Program Files\über\res5.bin|
file|24|C:\Program Files\über\res5.bin.uTMP|new res5.bin
line|plain|C:\Program Files\über\res5.bin|C:\x5CProgram Files\x5C\xC3\xBCber\x5Cres5.bin
kill|1|0|0|MoveFileW(C:\x5CProgram Files\x5C\xC3\xBCber\x5Cres5.bin.uOLD4242, C:\x5CProgram Files\x5C\xC3\xBCber\x5Cres5.bin)
next|staged-again
)fleet"},
    // All or nothing: an aside's one removal fails, and it stays after the run. (fail)
    // Mended: the removal is tried again, and what stands is left with the record.
    {"nothing-left-behind", false, R"fleet(
seed|90
codepage|1252
main|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\Café\Café.exe|0
file|20|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\Café\tool1.exe|old tool1.exe
file|23|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\Café\tool1.exe.uTMP|new tool1.exe
file|80|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\Café\pkg2.zip.uTMP|fixture:7z_stored.zip
file|20|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\Café\setup3.exe|old setup3.exe
file|24|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\Café\setup3.exe.uTMP|new setup3.exe
file|22|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\Café\res4.bin.uTMP|new res4.bin
file|22|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\Café\viewer5.exe|old viewer5.exe
file|20|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\Café\viewer5.exe.uTMP|new viewer5.exe
line|exerandom|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\Café\tool1.exe|C:\x5Cdddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\x5CCaf\xE9\x5Ctool1.exe\x7C1\x7Cexerandom\x7CTool1.lnk
line|zip|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\Café\pkg2.zip|C:\x5Cdddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\x5CCaf\xE9\x5Cpkg2.zip\x7C2\x7Czip
line|installer|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\Café\setup3.exe|C:\x5Cdddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\x5CCaf\xE9\x5Csetup3.exe\x7C2\x7Csetup
line|allornothing|*|*\x7C6\x7Callornothing
fail|1|3|0|DeleteFileW(C:\x5Cdddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\x5CCaf\xC3\xA9\x5Cviewer5.exe.uUNDO17)
next|none
)fleet"},
    // A shortcut's fresh copy whose move fails, and whose removal fails once: it stays. (fail)
    // Mended: the removal is tried again.
    {"nothing-left-behind", false, R"fleet(
seed|13662
codepage|950
main|C:\App\main.exe|0
file|24|C:\App\tool1.exe.uTMP|new tool1.exe
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
line|exerandom|C:\App\tool1.exe|C:\x5CApp\x5Ctool1.exe\x7C1\x7Cexerandom\x7CTool1.lnk
fail|1|3|0|MoveFileExW(C:\x5CUsers\x5Ctest\x5CDesktop\x5CTool1.lnk.abd0f51a3f6489aed3f81d42678cb1d6.new, C:\x5CUsers\x5Ctest\x5CDesktop\x5CTool1.lnk, MOVEFILE_REPLACE_EXISTING)
fail|1|3|0|DeleteFileW(C:\x5CUsers\x5Ctest\x5CDesktop\x5CTool1.lnk.abd0f51a3f6489aed3f81d42678cb1d6.new)
next|none
)fleet"},
    // An extracted file whose write fails, and whose removal fails once: it stays. (fail)
    // Mended: likewise.
    {"nothing-left-behind", false, R"fleet(
seed|35359
codepage|950
main|C:\Users\test\AppData\Local\功\bin\main.exe|0
file|21|C:\Users\test\AppData\Local\功\bin\pkg1.zip.uTMP|zip:pkg1/a.txt=a1;pkg1/sub/b.txt=b
line|zip|C:\Users\test\AppData\Local\功\bin\pkg1.zip|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5C\xA5\x5C\x5Cbin\x5Cpkg1.zip\x7C2\x7Czip
line|allornothing|*|*\x7C6\x7Callornothing
fail|1|112|0|WriteFile(pkg1\x5Ca.txt.uZIP, 2)
fail|1|112|0|DeleteFileW(pkg1\x5Ca.txt.uZIP)
next|none
)fleet"},
    // The report's fresh file cannot take its place, and its removal fails once. (fail)
    // Mended: likewise.
    {"nothing-left-behind", false, R"fleet(
seed|213018
codepage|1252
main|C:\Program Files\Übersicht\main.exe|0
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
fail|1|5|0|DeleteFileW(C:\x5CProgramData\x5CApp\x5C~0b30557a9fc4e90e33587da2c7ec1136.new)
fail|1|5|0|MoveFileExW(C:\x5CProgramData\x5CApp\x5C~0b30557a9fc4e90e33587da2c7ec1136.new, C:\x5CProgramData\x5CApp\x5Cupdate.log, MOVEFILE_REPLACE_EXISTING)
next|none
)fleet"},
    // The sweep cannot place a staged file (a directory stands there): "result: ok". (clean)
    // Mended: a staged file the sweep leaves fails the result.
    {"report-truth", false, R"fleet(
seed|166
codepage|936
main|C:\App\main.exe|2
dir|10|C:\App\main.exe|
file|23|C:\App\main.exe.uTMP|new main.exe
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
next|none
)fleet"},
    // A sweep move fails: "result: ok" with the file still staged. (fail)
    // Mended, as the one above.
    {"report-truth", false, R"fleet(
seed|337
codepage|1252
main|C:\App\main.exe|0
file|20|C:\App\left1.dat.uTMP|new left1.dat
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
fail|1|3|0|MoveFileW(C:\x5CApp\x5Cleft1.dat.uTMP, C:\x5CApp\x5Cleft1.dat)
next|none
)fleet"},
    // A staged file the sweep cannot place, after a cut: "result: ok". (kill+arguments)
    // Mended, as the one above.
    {"report-truth", false, R"fleet(
seed|3237
codepage|1252
main|C:\App\Übersicht.exe|0
file|20|C:\App\tool3.exe|old tool3.exe
file|24|C:\App\tool3.exe.uTMP|new tool3.exe
process|C:\App\tool3.exe|0|0|-1||0|0
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
kill|1|0|1|ReadFile(138)
next|arguments
)fleet"},
    // The same after the update was staged again. (kill+staged-again) Mended in the invariant:
    // a staged file outside the main program's directory that no line names is not the run's.
    {"report-truth", false, R"fleet(
seed|2112
codepage|936
main|C:\Users\test\AppData\Local\億\bin\main.exe|0
file|80|C:\Users\test\AppData\Local\億\bin\lib\億-core1.dll.uTMP|new \xE5\x84\x84-core1.dll
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
kill|1|0|1|FindNextFileW
next|staged-again
)fleet"},
    // A shortcut whose save fails: "result: ok". (fail) Mended: a desktop shortcut or dated copy
    // not made fails its line.
    {"report-truth", false, R"fleet(
seed|707
codepage|65001
main|C:\Users\test\AppData\Local\App\bin\main.exe|2
file|80|C:\Users\test\AppData\Local\App\bin\viewer3.exe.uTMP|new viewer3.exe
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
line|shortcut|C:\Users\test\AppData\Local\App\bin\viewer3.exe|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Cviewer3.exe\x7C1\x7CViewer3.lnk
fail|1|32|0|ShellLink.Save(C:\x5CUsers\x5Ctest\x5CDesktop\x5CViewer3.lnk.5b80a5caef14395e83a8cdf2173c6186.new, FALSE)
next|none
)fleet"},
    // The sweep's aside can neither be deleted nor moved back: the next logon repeats the run, and
    // its report says "ok" of a line the first start failed. (fail) Mended: the move back is tried
    // again, and the first start's report stands.
    {"report-truth", false, R"fleet(
seed|11009
codepage|950
main|C:\Users\test\AppData\Local\功\bin\main.exe|0
file|21|C:\Users\test\AppData\Local\功\bin\pkg2.zip|old pkg2.zip
file|20|C:\Users\test\AppData\Local\功\bin\pkg2.zip.uTMP|fixture:7z_deflate.zip
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
line|zip|C:\Users\test\AppData\Local\功\bin\pkg2.zip|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5C\xA5\x5C\x5Cbin\x5Cpkg2.zip\x7C2\x7Czip
fail|1|3|0|MoveFileW(C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5C\xE5\x8A\x9F\x5Cbin\x5Cpkg2.zip.uOLD4242, C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5C\xE5\x8A\x9F\x5Cbin\x5Cpkg2.zip)
fail|1|32|0|DeleteFileW(C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5C\xE5\x8A\x9F\x5Cbin\x5Cpkg2.zip.uOLD4242)
next|none
)fleet"},
    // A deletion the system keeps pending while another program holds the file: done, not
    // "undone". (clean) Mended in the invariant: such a file goes when its holder closes it.
    {"report-truth", false, R"fleet(
seed|1108
codepage|1252
main|C:\Program Files\App\main.exe|0
file|20|C:\Program Files\App\obsolete1.txt|old obsolete1.txt
process|C:\Other\holder.exe|0|0|-1|C:\Program Files\App\obsolete1.txt|C0000000|5
line|deletefile|C:\Program Files\App\obsolete1.txt|C:\x5CProgram Files\x5CApp\x5Cobsolete1.txt\x7C4\x7Cdeletefile
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
next|none
)fleet"},
    // The run cannot delete an installer still running, which then deletes itself: the failure
    // stands and is not a false one. (fail) Mended in the invariant.
    {"report-truth", false, R"fleet(
seed|6105
codepage|932
main|C:\ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\ソ表\main.exe|1
file|20|C:\ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\ソ表\setup1.exe.uTMP|new setup1.exe
installer|C:\ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\ソ表\setup1.exe|deletes-itself
line|installer|C:\ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\ソ表\setup1.exe|C:\x5Cddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\x5C\x83\x5C\x95\x5C\x5Csetup1.exe\x7C2\x7Csetup
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
fail|1|3|0|CreateFileW(C:\x5Cddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\x5C\xE3\x82\xBD\xE8\xA1\xA8\x5Csetup1.exe, GENERIC_WRITE, FILE_SHARE_WRITE, OPEN_EXISTING)
next|none
)fleet"},
    // Two archives of the same files, the second's extraction failing: its failure stands though
    // the first put the files there. (fail) Mended in the invariant.
    {"report-truth", false, R"fleet(
seed|16574
codepage|65001
main|C:\Users\test\AppData\Local\日本\bin\main.exe|0
file|22|C:\Users\test\AppData\Local\日本\bin\pkg2.zip.uTMP|fixture:7z_deflate64.zip
file|20|C:\Users\test\AppData\Local\日本\bin\pkg3.zip.uTMP|fixture:infozip_deflate.zip
line|zip|C:\Users\test\AppData\Local\日本\bin\pkg2.zip|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5C\xE6\x97\xA5\xE6\x9C\xAC\x5Cbin\x5Cpkg2.zip\x7C2\x7Czip
line|zip-kept|C:\Users\test\AppData\Local\日本\bin\pkg3.zip|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5C\xE6\x97\xA5\xE6\x9C\xAC\x5Cbin\x5Cpkg3.zip\x7C2\x7Czip\x7Cnodelete
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
fail|1|5|0|MoveFileExW(docs\x5Cdeep\x5Cempty.txt.uZIP, docs\x5Cdeep\x5Cempty.txt, MOVEFILE_REPLACE_EXISTING)
next|none
)fleet"},
    // An archive's empty directory not made fails its line, though all its files are there. (fail)
    // Mended in the invariant: an archive's directories are part of its line's work.
    {"report-truth", false, R"fleet(
seed|6919
codepage|1252
main|C:\App\main.exe|2
file|20|C:\App\pkg2.zip.uTMP|zip:pkg2/a.txt=a2;pkg2/sub/b.txt=b;pkg2/empty/=
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
line|zip-kept|C:\App\pkg2.zip|C:\x5CApp\x5Cpkg2.zip\x7C2\x7Czip\x7Cnodelete
fail|1|3|0|CreateDirectoryW(pkg2\x5Cempty)
next|none
)fleet"},
    // A run still waiting for an installer another program holds: its shortcuts point at the
    // updater while it waits. (clean) Mended in the invariant: judged once the run has ended.
    {"shortcuts-restored", false, R"fleet(
seed|21885
codepage|1252
main|C:\App\main.exe|2
file|21|C:\App\setup3.exe|old setup3.exe
link|C:\Users\Public\Desktop\Café1.lnk|C:\APP\MAIN.EXE|2
process|C:\Other\holder.exe|1|0|-1|C:\App\setup3.exe|80000000|2
installer|C:\App\setup3.exe|deletes-itself
line|mainexe|C:\App\main.exe|C:\x5CApp\x5Cmain.exe\x7C0\x7Cmainexe\x7Ckeeplink
line|rarsfx|C:\App\setup3.exe|C:\x5CApp\x5Csetup3.exe\x7C2\x7Crarsfx
next|none
)fleet"},
    // Cut after a move, before the run had a record: the next start fails the line whose file is
    // in place. (kill+arguments) Mended: the record's header comes before anything the run makes,
    // and a plain line's move is noted before it.
    {"report-truth", false, R"fleet(
seed|302
codepage|950
main|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\許功\main.exe|2
file|22|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\許功\svc3.exe.uTMP|new svc3.exe
file|20|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\許功\res5.bin.uTMP|new res5.bin
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
line|killexe|C:\dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\許功\svc3.exe|C:\x5Cdddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\x5C\xB3\x5C\xA5\x5C\x5Csvc3.exe\x7C3\x7Ckillexe
kill|1|0|0|SetFileAttributesW(C:\x5Cdddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\x5C\xE8\xA8\xB1\xE5\x8A\x9F\x5Csvc3.exe, 0x20)
next|arguments
)fleet"},
    // Cut after the lines, staged again: the next start says "done by the cut-off run" of a main
    // program that was never staged, and "result: ok". (kill+staged-again) Mended: only a line
    // whose move the record notes can have been done by the cut-off run.
    {"report-truth", false, R"fleet(
seed|408
codepage|1252
main|C:\Users\test\AppData\Local\Übersicht\bin\main.exe|0
file|20|C:\Users\test\AppData\Local\Übersicht\bin\main.exe|old main.exe
file|20|C:\Users\test\AppData\Local\Übersicht\bin\left1.dat.uTMP|new left1.dat
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
line|mainexe|C:\Users\test\AppData\Local\Übersicht\bin\main.exe|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5C\xDCbersicht\x5Cbin\x5Cmain.exe\x7C0\x7Cmainexe\x7Crestart
kill|2|0|0|OpenProcessToken(self, TOKEN_QUERY)
next|staged-again
)fleet"},
    // A restoration whose save fails once: the shortcut stays at the updater and the record is
    // gone. (fail)
    {"shortcuts-restored", false, R"fleet(
seed|106
codepage|1252
main|C:\App\Übersicht.exe|0
link|C:\Users\Public\Desktop\Übersicht2.lnk|C:\App\Übersicht.exe|2
line|mainexe-externsetup|C:\App\Übersicht.exe|C:\x5CApp\x5C\xDCbersicht.exe\x7C0\x7Cmainexe\x7Ckeeplink\x7Cexternsetup
fail|2|3|0|ShellLink.Save(C:\x5CUsers\x5CPublic\x5CDesktop\x5C\xC3\x9Cbersicht2.lnk, TRUE)
next|none
)fleet"},
    // A restoration whose shortcut is refused once (a sharing violation): it stays at the updater.
    // (fail) Mended: a refused write is tried again after a pause.
    {"shortcuts-restored", false, R"fleet(
seed|23
codepage|932
main|C:\Users\test\AppData\Local\サポート\bin\サポート.exe|1
link|C:\Users\test\Desktop\サポート1.lnk|C:\Users\test\AppData\Local\サポート\bin\サポート.exe|1
line|mainexe|C:\Users\test\AppData\Local\サポート\bin\サポート.exe|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5C\x83T\x83\x7C\x81[\x83g\x5Cbin\x5C\x83T\x83\x7C\x81[\x83g.exe\x7C0\x7Cmainexe\x7Ckeeplink
fail|1|32|0|MoveFileExW(C:\x5CUsers\x5Ctest\x5CDesktop\x5C\xE3\x82\xB5\xE3\x83\x9D\xE3\x83\xBC\xE3\x83\x881.lnk.abd0f51a3f6489aed3f81d42678cb1d6.new, C:\x5CUsers\x5Ctest\x5CDesktop\x5C\xE3\x82\xB5\xE3\x83\x9D\xE3\x83\xBC\xE3\x83\x881.lnk, MOVEFILE_REPLACE_EXISTING)
next|none
)fleet"},
    // Another program holds the main program open for ever: the run waits for ever (clean)
    // Mended in the invariant: a wait for a file another program holds, which the report shows,
    // is the run's by design; a wait for a file nobody holds is a hang.
    {"run-ends", false, R"fleet(
seed|2187
codepage|1252
main|C:\ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\App\main.exe|0
file|80|C:\ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\App\main.exe|old main.exe
process|C:\Other\holder.exe|1|0|-1|C:\ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\App\main.exe|C0000000|7
line|deletefile|C:\ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\App\obsolete1.txt|C:\x5Cddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\x5CApp\x5Cobsolete1.txt\x7C4\x7Cdeletefile
next|none
)fleet"},
    // A read-only main program that nothing runs: its wait's probe is denied access for ever, and
    // the wait must end. (clean) Holds; the row that shows a hang is told from a wait by design.
    {"run-ends", false, R"fleet(
seed|1
codepage|1252
main|C:\App\main.exe|0
file|21|C:\App\main.exe|old main.exe
file|20|C:\App\main.exe.uTMP|new main.exe
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
line|mainexe|C:\App\main.exe|C:\x5CApp\x5Cmain.exe\x7C0\x7Cmainexe
next|none
)fleet"},
    // A wait for a file another program holds, ended near the bound by a failing probe, and the
    // run's last steps after it: counted as one start beyond the bound. (fail) Mended in the
    // invariant: each wait counts against the bound on its own.
    {"run-ends", false, R"fleet(
seed|39589
codepage|1252
main|C:\App\main.exe|1
file|24|C:\App\main.exe|old main.exe
file|22|C:\App\setup1.exe|old setup1.exe
file|24|C:\App\setup1.exe.uTMP|new setup1.exe
file|20|C:\App\res4.bin.uTMP|new res4.bin
file|24|C:\App\setup5.exe|old setup5.exe
file|22|C:\App\setup5.exe.uTMP|new setup5.exe
process|C:\Other\holder.exe|1|0|-1|C:\App\setup1.exe|80000000|0
line|rarsfx|C:\App\setup1.exe|C:\x5CApp\x5Csetup1.exe\x7C2\x7Crarsfx
fail|16531|5|0|CreateFileW(C:\x5CApp\x5Csetup1.exe, GENERIC_WRITE, FILE_SHARE_WRITE, OPEN_EXISTING)
next|none
)fleet"},
    // The same with the main program's wait, followed by an installer's. (fail)
    {"run-ends", false, R"fleet(
seed|178758
codepage|1252
main|C:\Users\test\AppData\Local\Café\bin\main.exe|0
file|80|C:\Users\test\AppData\Local\Café\bin\main.exe|old main.exe
file|21|C:\Users\test\AppData\Local\Café\bin\setup2.exe.uTMP|new setup2.exe
process|C:\Other\holder.exe|1|0|-1|C:\Users\test\AppData\Local\Café\bin\main.exe|80000000|1
installer|C:\Users\test\AppData\Local\Café\bin\setup2.exe|slow
line|nodelete|C:\Users\test\AppData\Local\Café\bin\setup2.exe|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CCaf\xE9\x5Cbin\x5Csetup2.exe\x7C2\x7Cnodelete
fail|16393|3|0|CreateFileW(C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CCaf\xC3\xA9\x5Cbin\x5Cmain.exe, GENERIC_WRITE, FILE_SHARE_WRITE, OPEN_EXISTING)
next|none
)fleet"},
    // All or nothing: a move of the undo fails too, and the main program stays new beside an old
    // DLL. (fail) Mended: what does not go back is tried again after the others.
    {"all-or-nothing", false, R"fleet(
seed|1630
codepage|65001
main|C:\Program Files\日本\日本.exe|2
file|20|C:\Program Files\日本\日本.exe.uTMP|new \xE6\x97\xA5\xE6\x9C\xAC.exe
file|20|C:\Program Files\日本\日本1.dll|old \xE6\x97\xA5\xE6\x9C\xAC1.dll
file|21|C:\Program Files\日本\日本1.dll.uTMP|new \xE6\x97\xA5\xE6\x9C\xAC1.dll
process|C:\Other\holder.exe|1|0|227|C:\Program Files\日本\日本1.dll|C0000000|5
line|allornothing|*|*\x7C6\x7Callornothing
fail|1|3|0|MoveFileW(C:\x5CProgram Files\x5C\xE6\x97\xA5\xE6\x9C\xAC\x5C\xE6\x97\xA5\xE6\x9C\xAC.exe, C:\x5CProgram Files\x5C\xE6\x97\xA5\xE6\x9C\xAC\x5C\xE6\x97\xA5\xE6\x9C\xAC.exe.uTMP)
next|none
)fleet"},
    // All or nothing cut after a move, then staged again: the undo puts back the cut run's new file
    // as if it were the old one. (kill+staged-again) Mended: a moved-in file whose staged name is
    // taken again, while its old one is still aside, is the run's own and goes.
    {"all-or-nothing", false, R"fleet(
seed|2546
codepage|1252
main|C:\Program Files\Übersicht\main.exe|2
file|80|C:\Program Files\Übersicht\Übersicht2.dll.uTMP|new \xC3\x9Cbersicht2.dll
file|20|C:\Program Files\Übersicht\left1.dat.uTMP|new left1.dat
line|plain|C:\Program Files\Übersicht\Übersicht2.dll|C:\x5CProgram Files\x5C\xDCbersicht\x5C\xDCbersicht2.dll
line|plain|C:\Program Files\Übersicht\Übersicht3.dll|C:\x5CProgram Files\x5C\xDCbersicht\x5C\xDCbersicht3.dll
line|allornothing|*|*\x7C6\x7Callornothing
kill|1|0|0|SetFileAttributesW(C:\x5CProgram Files\x5C\xC3\x9Cbersicht\x5C\xC3\x9Cbersicht2.dll, 0x20)
next|staged-again
)fleet"},
    // The same, with the cut in the undo's first entry: the next start's undo leaves every file
    // new and every old one aside. (kill+staged-again) Mended as the one above.
    {"all-or-nothing", false, R"fleet(
seed|9432
codepage|1252
main|C:\Program Files\Café\main.exe|2
file|80|C:\Program Files\Café\main.exe|old main.exe
file|20|C:\Program Files\Café\main.exe.uTMP|new main.exe
file|80|C:\Program Files\Café\Café1.dll|old Caf\xC3\xA91.dll
file|22|C:\Program Files\Café\Café1.dll.uTMP|new Caf\xC3\xA91.dll
file|20|C:\Program Files\Café\tool2.exe|old tool2.exe
file|22|C:\Program Files\Café\tool2.exe.uTMP|new tool2.exe
file|20|C:\Program Files\Café\Café3.dll|old Caf\xC3\xA93.dll
file|24|C:\Program Files\Café\Café3.dll.uTMP|new Caf\xC3\xA93.dll
file|80|C:\Program Files\Café\left1.dat.uTMP|new left1.dat
line|mainexe|C:\Program Files\Café\main.exe|C:\x5CProgram Files\x5CCaf\xE9\x5Cmain.exe\x7C0\x7Cmainexe\x7Cnorestart
line|plain|C:\Program Files\Café\Café1.dll|C:\x5CProgram Files\x5CCaf\xE9\x5CCaf\xE91.dll\x7C7
line|exerandom|C:\Program Files\Café\tool2.exe|C:\x5CProgram Files\x5CCaf\xE9\x5Ctool2.exe\x7C1\x7Cexerandom\x7CTool2.lnk
line|plain|C:\Program Files\Café\Café3.dll|C:\x5CProgram Files\x5CCaf\xE9\x5CCaf\xE93.dll\x7C7
line|allornothing|*|*\x7C6\x7Callornothing
line|nodelete|C:\Program Files\Café\setup4.exe|C:\x5CProgram Files\x5CCaf\xE9\x5Csetup4.exe\x7C2\x7Cnodelete
kill|15|0|0|FlushFileBuffers
next|staged-again
)fleet"},
    // A deletion whose aside's move fails "not found" (a name past the path limit) passes as a
    // file that is not there: the run goes on, the sweep puts a file in. (fail) Mended: only a
    // name where nothing stands counts as absent.
    {"all-or-nothing", false, R"fleet(
seed|126690
codepage|65001
main|C:\ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\日本\日本.exe|0
file|23|C:\ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\日本\obsolete1.txt|old obsolete1.txt
file|22|C:\ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\日本\left1.dat.uTMP|new left1.dat
line|allornothing|*|*\x7C6\x7Callornothing
line|deletefile|C:\ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\日本\obsolete1.txt|C:\x5Cddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\x5C\xE6\x97\xA5\xE6\x9C\xAC\x5Cobsolete1.txt\x7C4\x7Cdeletefile
fail|1|3|0|MoveFileW(C:\x5Cddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\x5C\xE6\x97\xA5\xE6\x9C\xAC\x5Cobsolete1.txt, C:\x5Cddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\x5C\xE6\x97\xA5\xE6\x9C\xAC\x5Cobsolete1.txt.uUNDO0)
next|none
)fleet"},
    // An installer that deletes itself, in an all-or-nothing run undone by the sweep (a directory
    // where a file should be): its staged file cannot come back. (clean) Mended: the run keeps a
    // copy of a program before it starts it, beside it, and the undo stages that copy again.
    {"staged-kept", false, R"fleet(
seed|3317
codepage|65001
main|C:\Program Files\App\main.exe|0
file|24|C:\Program Files\App\setup2.exe.uTMP|new setup2.exe
dir|10|C:\Program Files\App\viewer3.exe|
file|20|C:\Program Files\App\viewer3.exe.uTMP|new viewer3.exe
installer|C:\Program Files\App\setup2.exe|deletes-itself
line|nodeleteParam|C:\Program Files\App\setup2.exe|C:\x5CProgram Files\x5CApp\x5Csetup2.exe\x7C2\x7CnodeleteParam\x7C/S /D=C:\x5CProgram Files\x5CApp\x5C
line|allornothing|*|*\x7C6\x7Callornothing
next|none
)fleet"},
    // The same over an old installer, the copy's move back failing once: the old one's return,
    // made meanwhile, takes the name, the copy goes and the old file is staged. (fail) Mended: an
    // entry waits while a later one of its name has not gone back.
    {"staged-kept", false, R"fleet(
seed|111395
codepage|1252
main|C:\Users\test\AppData\Local\Café\bin\main.exe|0
file|20|C:\Users\test\AppData\Local\Café\bin\main.exe|old main.exe
file|24|C:\Users\test\AppData\Local\Café\bin\main.exe.uTMP|new main.exe
file|20|C:\Users\test\AppData\Local\Café\bin\pkg1.zip|old pkg1.zip
file|22|C:\Users\test\AppData\Local\Café\bin\pkg1.zip.uTMP|fixture:infozip_zip64.zip
file|22|C:\Users\test\AppData\Local\Café\bin\setup2.exe|old setup2.exe
file|20|C:\Users\test\AppData\Local\Café\bin\setup2.exe.uTMP|new setup2.exe
file|20|C:\Users\test\AppData\Local\Café\bin\obsolete5.txt|old obsolete5.txt
installer|C:\Users\test\AppData\Local\Café\bin\setup2.exe|deletes-itself
line|mainexe|C:\Users\test\AppData\Local\Café\bin\main.exe|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CCaf\xE9\x5Cbin\x5Cmain.exe\x7C0\x7Cmainexe\x7Ckeeplink
line|allornothing|*|*\x7C6\x7Callornothing
line|zip-kept|C:\Users\test\AppData\Local\Café\bin\pkg1.zip|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CCaf\xE9\x5Cbin\x5Cpkg1.zip\x7C2\x7Czip\x7Cnodelete
line|nodeleteParam|C:\Users\test\AppData\Local\Café\bin\setup2.exe|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CCaf\xE9\x5Cbin\x5Csetup2.exe\x7C2\x7CnodeleteParam
line|deletefile|C:\Users\test\AppData\Local\Café\bin\obsolete5.txt|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CCaf\xE9\x5Cbin\x5Cobsolete5.txt\x7C4\x7Cdeletefile
fail|1|32|0|MoveFileW(C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CCaf\xC3\xA9\x5Cbin\x5Csetup2.exe.uUNDO12, C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CCaf\xC3\xA9\x5Cbin\x5Csetup2.exe)
fail|1|32|0|WriteFile(123)
next|none
)fleet"},
    // All or nothing cut off, its main program's path longer than a shortcut can name: the start
    // without arguments does not repeat its record but removes it, and a new file stays beside an
    // old one. (kill+no-arguments) Mended: a record's main program needs to be a full path, not
    // one a shortcut could name.
    {"all-or-nothing", false, R"fleet(
seed|2049526
codepage|1252
main|C:\ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\Übersicht\main.exe|0
file|20|C:\ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\Übersicht\svc2.exe.uTMP|new svc2.exe
file|20|C:\ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\Übersicht\left1.dat.uTMP|new left1.dat
line|killexe|C:\ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\Übersicht\svc2.exe|C:\x5Cddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\x5C\xDCbersicht\x5Csvc2.exe\x7C3\x7Ckillexe
line|zip-kept|C:\ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\Übersicht\pkg3.zip|C:\x5Cddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\x5C\xDCbersicht\x5Cpkg3.zip\x7C2\x7Czip\x7Cnodelete
line|allornothing|*|*\x7C6\x7Callornothing
kill|1|0|1|GetFileAttributesW(C:\x5Cddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\x5C\xC3\x9Cbersicht\x5Cpkg3.zip.uTMP)
next|no-arguments
)fleet"},
    // A deletion refused (a read-only file) does not fail its line: "result: ok". (clean)
    // Mended: a deletion that leaves the file fails its line.
    {"report-truth", false, R"fleet(
seed|1801
codepage|1252
main|C:\App\Übersicht.exe|0
file|21|C:\App\obsolete1.txt|old obsolete1.txt
line|deletefile|C:\App\obsolete1.txt|C:\x5CApp\x5Cobsolete1.txt\x7C4\x7Cdeletefile
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
next|none
)fleet"},
    // The sweep's move fails and so does the move back from aside: the main program is gone. (fail)
    // Mended: the record that names the aside stays, and the next logon puts the old file back.
    {"destination-kept", false, R"fleet(
seed|322
codepage|949
main|C:\Users\test\AppData\Local\App\bin\main.exe|0
file|20|C:\Users\test\AppData\Local\App\bin\main.exe|old main.exe
file|24|C:\Users\test\AppData\Local\App\bin\main.exe.uTMP|new main.exe
line|deletefile|C:\Users\test\AppData\Local\App\bin\obsolete2.txt|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Cobsolete2.txt\x7C4\x7Cdeletefile
fail|1|112|0|MoveFileW(C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Cmain.exe.uOLD4242, C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Cmain.exe)
fail|1|112|0|MoveFileW(C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Cmain.exe.uTMP, C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5CApp\x5Cbin\x5Cmain.exe)
next|none
)fleet"},
    // Cut in the main program's wait, its header written: the next start says "done by the
    // cut-off run" of a main program never staged, and "result: ok". (kill+arguments) Mended: a
    // line's move is noted before it, so a line without an entry is judged as an uncut run would.
    {"report-truth", false, R"fleet(
seed|136
codepage|1252
main|C:\Program Files\App\main.exe|0
file|21|C:\Program Files\App\main.exe|old main.exe
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
line|mainexe|C:\Program Files\App\main.exe|C:\x5CProgram Files\x5CApp\x5Cmain.exe\x7C0\x7Cmainexe
kill|1|0|0|CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)
next|arguments
)fleet"},
    // The same in the wait, then the update staged again. (kill+staged-again) Mended, as above.
    {"report-truth", false, R"fleet(
seed|408
codepage|1252
main|C:\Users\test\AppData\Local\Übersicht\bin\main.exe|0
file|20|C:\Users\test\AppData\Local\Übersicht\bin\main.exe|old main.exe
process|C:\Users\test\AppData\Local\Übersicht\bin\main.exe|1|0|12||0|0
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
line|mainexe|C:\Users\test\AppData\Local\Übersicht\bin\main.exe|C:\x5CUsers\x5Ctest\x5CAppData\x5CLocal\x5C\xDCbersicht\x5Cbin\x5Cmain.exe\x7C0\x7Cmainexe\x7Crestart
kill|1|0|0|OpenThread(THREAD_SUSPEND_RESUME, FALSE, 101000)
next|staged-again
)fleet"},
    // exerandom cut after its move, then staged again: the next run makes no dated copy.
    // (kill+staged-again) Mended: the move the cut left with the staged file's read-only
    // attribute gets the archive attribute, so the move onto it is not refused.
    {"no-less-than-uncut", false, R"fleet(
seed|2276
codepage|1252
main|C:\App\main.exe|0
file|23|C:\App\tool2.exe.uTMP|new tool2.exe
line|exerandom|C:\App\tool2.exe|C:\x5CApp\x5Ctool2.exe\x7C1\x7Cexerandom\x7CTool2.lnk
kill|1|0|1|SetFileAttributesW(C:\x5CApp\x5Ctool2.exe, 0x20)
next|staged-again
)fleet"},
    // An installer kept whose move failed (nothing staged), cut in its program's wait: the next
    // start says "result: ok". (kill+arguments) Mended: the program's start notes that the line
    // had failed by then.
    {"report-truth", false, R"fleet(
seed|2869
codepage|950
main|C:\App\許功.exe|0
file|20|C:\App\setup1.exe|old setup1.exe
process|C:\Other\holder.exe|1|0|160|C:\App\setup1.exe|80000000|2
line|nodelete|C:\App\setup1.exe|C:\x5CApp\x5Csetup1.exe\x7C2\x7Cnodelete
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
kill|1|0|1|Sleep(1)
next|arguments
)fleet"},
    // The same of a self-extractor, then the update staged again. (kill+staged-again) Mended, as
    // above.
    {"report-truth", false, R"fleet(
seed|21497
codepage|65001
main|C:\Program Files\日本\main.exe|2
file|23|C:\Program Files\日本\setup5.exe|old setup5.exe
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
line|rarsfx|C:\Program Files\日本\setup5.exe|C:\x5CProgram Files\x5C\xE6\x97\xA5\xE6\x9C\xAC\x5Csetup5.exe\x7C2\x7Crarsfx
kill|1|0|0|PeekMessageW(0, 0, 0, PM_REMOVE)
next|staged-again
)fleet"},
    // Cut while the report is made, a held exerandom line without its link name before a plain
    // one: the next start does not put the plain line's file in place. (kill+arguments) No fault
    // of the record: by the next start the holder has exited, so the exerandom line moves, copies
    // and ends the run for its missing link name, as an uncut run started then would; the uncut
    // reference met the holder, failed the move and went on.
    {"no-less-than-uncut", true, R"fleet(
seed|7186
codepage|936
main|C:\App\正在更新.exe|2
file|20|C:\App\tool1.exe|old tool1.exe
file|20|C:\App\tool1.exe.uTMP|new tool1.exe
file|20|C:\App\正在更新2.dll.uTMP|new \xE6\xAD\xA3\xE5\x9C\xA8\xE6\x9B\xB4\xE6\x96\xB02.dll
process|C:\Other\holder.exe|1|0|352|C:\App\tool1.exe|C0000000|1
line|exerandom|C:\App\tool1.exe|C:\x5CApp\x5Ctool1.exe\x7C1\x7Cexerandom
line|plain|C:\App\正在更新2.dll|C:\x5CApp\x5C\xD5\xFD\xD4\xDA\xB8\xFC\xD0\xC22.dll
line|report|C:\ProgramData\App\update.log|C:\x5CProgramData\x5CApp\x5Cupdate.log\x7C6\x7Creport
kill|1|0|1|MoveFileExW(C:\x5CProgramData\x5CApp\x5C~5b80a5caef14395e83a8cdf2173c6186.new, C:\x5CProgramData\x5CApp\x5Cupdate.log, MOVEFILE_REPLACE_EXISTING)
next|arguments
)fleet"},
};

class ReducedCase : public ::testing::TestWithParam<TReducedCase> {};

TEST_P(ReducedCase, BreaksItsInvariantWhileOpenAndKeepsItOnceMended) {
  const TReducedCase& row = GetParam();
  bool bBroken = false;
  for (const TViolation& violation : RunCase(ParseCase(row.Case)).Violations)
    bBroken = bBroken || violation.Invariant == row.Invariant;
  if (row.bOpen)
    EXPECT_TRUE(bBroken) << row.Invariant << " holds now: the fault is mended, mark the row so";
  else
    EXPECT_FALSE(bBroken) << row.Invariant << " is broken again";
}

INSTANTIATE_TEST_SUITE_P(Fleet, ReducedCase, ::testing::ValuesIn(ReducedCases));

// The world reads some calls' arguments (a kill's process, an undo's move):
// logging a call by its name alone must never change what a machine shows.
TEST(Fleet, AMachineFaresAlikeWithCallsLoggedByNameOrInFull) {
  const auto outcomes = [] {
    std::vector<std::string> all;
    for (uint64_t seed = 1; seed <= 400; ++seed) {
      const TOutcome outcome = RunCase(Generate(seed));
      std::string text = std::to_string(seed) + ": " + std::to_string(outcome.Operations) + " " +
                         std::to_string(outcome.FallibleCalls);
      for (const TViolation& violation : outcome.Violations)
        text += "\n  " + violation.Invariant + " " + violation.Detail;
      all.push_back(text);
    }
    return all;
  };
  const std::vector<std::string> byName = outcomes();
  AllowCallNamesOnly(false);
  const std::vector<std::string> inFull = outcomes();
  AllowCallNamesOnly(true);
  for (std::size_t i = 0; i < byName.size(); ++i) EXPECT_EQ(byName[i], inFull[i]);
}

TEST(Fleet, ACaseReadsBackAsItWasWritten) {
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    const std::string text = CaseText(Generate(seed));
    EXPECT_EQ(CaseText(ParseCase(text)), text);
  }
}

}  // namespace
}  // namespace velmor::fleet
