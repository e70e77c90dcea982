#include "tests/fake/fake_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/code_page_1252.h"
#include "platform/text.h"

namespace velmor::fake {

namespace {

// E_FAIL. The unsigned literal does not fit a positive int32_t, so the cast yields the negative
// number -2147467259, which failure tests on an HRESULT rely on.
constexpr int32_t EFail = static_cast<int32_t>(0x80004005u);
constexpr uint32_t ErrorInvalidParameter = 87;

std::string U8(const std::u16string& s) { return ToUtf8(s); }

// Upper-case digits without padding, so 0x80 logs as "0x80". The longest result is ten characters
// and a NUL, which fits the buffer.
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// Names are joined in the order of the list, not by bit value, which keeps log lines stable for
// comparison. With only 2 named "COPY", a value of 6 gives "COPY|0x4".
std::string Flags(uint32_t value, std::initializer_list<std::pair<uint32_t, const char*>> names) {
  if (value == 0) return "0";
  std::string out;
  for (auto [bit, name] : names) {
    if ((value & bit) == bit && bit != 0) {
      if (!out.empty()) out += "|";
      out += name;
      // Clearing the bits already named leaves just the unknown ones for the hex tail.
      value &= ~bit;
    }
  }
  if (value != 0) out += (out.empty() ? "" : "|") + Hex(value);
  return out;
}

// Values without a name are logged as decimal numbers instead of being rejected.
std::string Disposition(uint32_t d) {
  switch (d) {
    case CreateNew: return "CREATE_NEW";
    case CreateAlways: return "CREATE_ALWAYS";
    case OpenExisting: return "OPEN_EXISTING";
    case OpenAlways: return "OPEN_ALWAYS";
    default: return std::to_string(d);
  }
}

// Case-blind like NTFS for the letters tests use: ASCII and Latin-1.
char16_t FoldUpper(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  // 0xF7 is the division sign; taking 32 off would turn it into the multiplication sign. 0xFF is
  // left out because its upper-case letter lies outside Latin-1.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  return c;
}

// Backs up only to the last "*", so a mask of many stars stays linear-ish
// (a fuzzed path full of them took seconds with plain recursion).
bool WildcardMatch(std::u16string_view mask, std::u16string_view name) {
  constexpr std::size_t None = std::u16string_view::npos;
  // star is the place of the last "*" in the mask, and resume is where in the name the text after
  // that star was last tried.
  std::size_t m = 0, n = 0, star = None, resume = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == u'*') {
      star = m++;
      resume = n;
    } else if (m < mask.size() && (mask[m] == u'?' || FoldUpper(mask[m]) == FoldUpper(name[n]))) {
      ++m;
      ++n;
    } else if (star != None) {
      // A mismatch lets the last star swallow one more unit and tries the rest of the mask again.
      // With mask "*.dll" and name "a.b.dll", the dot first matches at 1, "d" fails against "b",
      // and the match succeeds from 3.
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == u'*') ++m;
  // Trailing stars match nothing and are skipped above. Anything else left in the mask still needs
  // a unit of the name, so the match fails.
  return m == mask.size();
}

// "C:\APP" gives "C". A key without a colon gives an empty string, so two relative names count as
// being on the same drive.
std::u16string Drive(const std::u16string& key) {
  std::size_t colon = key.find(u':');
  return colon == std::u16string::npos ? std::u16string() : key.substr(0, colon);
}

// A few double-byte characters of the double-byte code pages, enough for
// the tests: in 932 "サポート" (ポ and ー end in 7C and 5B), in 936 "你好正在更新"
// and 億, whose trail byte is 7C too.
struct TDbcs {
  uint32_t CodePage;
  unsigned char Lead, Trail;
  char16_t Unit;
};
constexpr TDbcs DoubleByteCharacters[] = {{932, 0x83, 0x54, u'サ'},
                                          {932, 0x83, 0x7C, u'ポ'},
                                          {932, 0x81, 0x5B, u'ー'},
                                          {932, 0x83, 0x67, u'ト'},
                                          {936, 0xC4, 0xE3, u'你'},
                                          {936, 0xBA, 0xC3, u'好'},
                                          {936, 0xD5, 0xFD, u'正'},
                                          {936, 0xD4, 0xDA, u'在'},
                                          {936, 0xB8, 0xFC, u'更'},
                                          {936, 0xD0, 0xC2, u'新'},
                                          {936, 0x83, 0x7C, u'億'},
                                          // Trail byte 5C, the backslash, for the fleet's names.
                                          {932, 0x83, 0x5C, u'ソ'},
                                          {932, 0x95, 0x5C, u'表'},
                                          {950, 0xB3, 0x5C, u'許'},
                                          {950, 0xA5, 0x5C, u'功'}};

bool IsLeadByte(uint32_t codePage, unsigned char b) {
  switch (codePage) {
    // The gap between the two ranges matters: A1 to DF are single-byte half-width katakana in 932
    // and must not swallow the next byte.
    case 932: return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    case 936:
    case 949:
    case 950: return b >= 0x81 && b <= 0xFE;
    default: return false;
  }
}

// 0x81 is a lead byte in each of the four double-byte pages above and in no other page, so one
// probe tells the two kinds apart.
bool IsDoubleByteCodePage(uint32_t codePage) { return IsLeadByte(codePage, 0x81); }

// A shell link and its file interface in one object. Load fills Data from the file table, the
// setters change Data alone, and nothing reaches the file until Save. The platform must outlive
// the object, since even the destructor writes to its log.
class TFakeShellLink : public TShellLinkObject {
 public:
  explicit TFakeShellLink(TFakePlatform& owner) : Owner(owner) {}
  // The logged release lets a test see when the link was let go and in what order relative to
  // other calls.
  ~TFakeShellLink() override { Owner.Log("ShellLink.Release"); }

  int32_t Load(const std::u16string& path, uint32_t mode) override {
    Owner.Log("ShellLink.Load(" + U8(path) + ", " + std::to_string(mode) + ")");
    // A failed load leaves Data as it was, because LoadShortcut writes its result only on success.
    return Owner.LoadShortcut(path, Data) ? 0 : EFail;
  }
  int32_t Save(const std::u16string& path, bool remember) override {
    Owner.Log("ShellLink.Save(" + U8(path) + ", " + (remember ? "TRUE" : "FALSE") + ")");
    // The remember flag is logged but does not change what is saved.
    return Owner.SaveShortcut(path, Data) ? 0 : EFail;
  }
  int32_t GetPath(char16_t* buffer, int size, uint32_t flags) override {
    Owner.Log("ShellLink.GetPath(" + std::to_string(size) + ", " + std::to_string(flags) + ")");
    // The flags are only logged; the stored path comes back the same for each value of them.
    return Copy(Data.Path, buffer, size);
  }
  int32_t GetWorkingDirectory(char16_t* buffer, int size) override {
    Owner.Log("ShellLink.GetWorkingDirectory(" + std::to_string(size) + ")");
    return Copy(Data.WorkingDirectory, buffer, size);
  }
  int32_t GetIconLocation(char16_t* buffer, int size, int32_t& index) override {
    Owner.Log("ShellLink.GetIconLocation(" + std::to_string(size) + ")");
    // The index is set before the copy, so the caller gets it even when the buffer size is
    // refused.
    index = Data.IconIndex;
    return Copy(Data.IconLocation, buffer, size);
  }
  int32_t GetArguments(char16_t* buffer, int size) override {
    Owner.Log("ShellLink.GetArguments(" + std::to_string(size) + ")");
    return Copy(Data.Arguments, buffer, size);
  }
  int32_t GetDescription(char16_t* buffer, int size) override {
    Owner.Log("ShellLink.GetDescription(" + std::to_string(size) + ")");
    return Copy(Data.Description, buffer, size);
  }
  int32_t GetShowCmd(int32_t& show) override {
    Owner.Log("ShellLink.GetShowCmd");
    show = Data.ShowCmd;
    return 0;
  }
  int32_t GetHotkey(uint16_t& hotkey) override {
    Owner.Log("ShellLink.GetHotkey");
    hotkey = Data.Hotkey;
    return 0;
  }
  // The setters for text need a non-null, NUL-ended string: it is read to its terminator for the
  // log line and again for the stored copy.
  int32_t SetPath(const char16_t* path) override {
    Owner.Log("ShellLink.SetPath(" + U8(path) + ")");
    Data.Path = path;
    return 0;
  }
  int32_t SetWorkingDirectory(const char16_t* dir) override {
    Owner.Log("ShellLink.SetWorkingDirectory(" + U8(dir) + ")");
    Data.WorkingDirectory = dir;
    return 0;
  }
  int32_t SetIconLocation(const char16_t* path, int32_t index) override {
    Owner.Log("ShellLink.SetIconLocation(" + U8(path) + ", " + std::to_string(index) + ")");
    Data.IconLocation = path;
    Data.IconIndex = index;
    return 0;
  }
  int32_t SetArguments(const char16_t* args) override {
    Owner.Log("ShellLink.SetArguments(" + U8(args) + ")");
    Data.Arguments = args;
    return 0;
  }
  int32_t SetDescription(const char16_t* description) override {
    Owner.Log("ShellLink.SetDescription(" + U8(description) + ")");
    Data.Description = description;
    return 0;
  }
  int32_t SetShowCmd(int32_t show) override {
    Owner.Log("ShellLink.SetShowCmd(" + std::to_string(show) + ")");
    Data.ShowCmd = show;
    return 0;
  }
  int32_t SetHotkey(uint16_t hotkey) override {
    Owner.Log("ShellLink.SetHotkey(" + Hex(hotkey) + ")");
    Data.Hotkey = hotkey;
    return 0;
  }

 private:
  // Like the shell: the value cut to size - 1 units and NUL-ended.
  static int32_t Copy(const std::u16string& value, char16_t* buffer, int size) {
    // A size of zero or less has no room even for the terminator, so the buffer is not touched.
    if (size <= 0) return EFail;
    // A size of 5 and the value "abcdef" give "abcd" and a NUL. Cutting still returns success, so
    // the caller cannot tell from the result that text was lost.
    std::size_t n = std::min<std::size_t>(value.size(), static_cast<std::size_t>(size - 1));
    std::copy_n(value.data(), n, buffer);
    buffer[n] = 0;
    return 0;
  }

  TFakePlatform& Owner;
  // Starts with the default shortcut, so the getters of a link that was never loaded return those
  // defaults.
  TFakeShortcut Data;
};

}  // namespace

TFakePlatform::TFakePlatform() {
  SetPlatform(this);
  AddDirectory(CommonAppData);
  AddDirectory(LocalAppData);
}

TFakePlatform::~TFakePlatform() { SetPlatform(nullptr); }

void TFakePlatform::Log(std::string call) {
  std::string* logged = &LastCall;
  if (bKeepCalls)
    logged = &Calls.emplace_back(std::move(call));
  else
    LastCall = std::move(call);
  Logged(*logged);
}

void TFakePlatform::Logged(const std::string& call) {
  if (OnCall) OnCall(call);
  AskedError = FailCall ? FailCall(call) : 0;
}

template <typename TArguments>
void TFakePlatform::LogCall(std::string_view name, const TArguments& arguments) {
  if (bKeepCalls || !bCallNamesOnly) return Log(std::string(name) + "(" + arguments() + ")");
  LastCall.assign(name);  // in the buffer it had
  Logged(LastCall);
}

bool TFakePlatform::FailedAsAsked() {
  if (AskedError == 0) return false;
  LastError = AskedError;
  AskedError = 0;
  return true;
}

std::vector<std::u16string> TFakePlatform::AllPaths() const {
  std::vector<std::u16string> paths;
  for (const auto& [key, entry] : Entries) paths.push_back(entry.Path);
  return paths;
}

bool TFakePlatform::IsDeletePending(const std::u16string& path) const {
  const TEntry* e = Find(path);
  return e != nullptr && e->bDeletePending;
}

void TFakePlatform::CloseAllHeld() {
  for (auto it = Handles.begin(); it != Handles.end();)
    if (it->second.Kind == TOpen::okHeld)
      Close(it++);
    else
      ++it;
}

std::vector<std::string> TFakePlatform::CallsNamed(const std::vector<std::string>& names) const {
  std::vector<std::string> out;
  for (const std::string& call : Calls) {
    // Log lines without arguments, such as "FindClose", have no parenthesis; find then returns
    // npos and substr keeps the whole line. Matching calls keep their order.
    std::string name = call.substr(0, call.find('('));
    if (std::find(names.begin(), names.end(), name) != names.end()) out.push_back(call);
  }
  return out;
}

// --- the file system ---------------------------------------------------------

bool TFakePlatform::TKeyLess::operator()(const std::u16string& a, const std::u16string& b) const {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (uint64_t x = 0, y = 0; i + 4 <= common; i += 4) {
    std::memcpy(&x, a.data() + i, sizeof x);
    std::memcpy(&y, b.data() + i, sizeof y);
    if (x != y) break;
  }
  for (; i < common; ++i)
    if (a[i] != b[i]) return a[i] < b[i];
  return a.size() < b.size();
}

std::u16string TFakePlatform::Key(const std::u16string& path) {
  // The lookup form of a path: "c:/app/" becomes "C:\APP". Slashes turn first, then letters are
  // folded, then trailing backslashes go, except that of a root such as "C:\". Whatever indexes
  // Entries has to pass through here, or it misses the entry.
  std::u16string key = path;
  for (char16_t& c : key) c = FoldUpper(c == u'/' ? u'\\' : c);
  while (key.size() > 3 && key.back() == u'\\') key.pop_back();
  return key;
}

// "C:\APP\X.DLL" gives "C:\APP", and "C:\APP" gives "C:" without a backslash, which is why roots
// are recognized by two units. A bare name gives an empty string.
std::u16string TFakePlatform::ParentKey(const std::u16string& key) {
  std::size_t cut = key.find_last_of(u'\\');
  return cut == std::u16string::npos ? std::u16string() : key.substr(0, cut);
}

// Drive roots have no entry of their own and always count as existing. A parent that is a file
// does not count.
bool TFakePlatform::ParentExists(const std::u16string& path) const {
  std::u16string parent = ParentKey(Key(path));
  if (parent.empty()) return true;                           // relative name
  if (parent.size() == 2 && parent[1] == u':') return true;  // a drive root
  auto it = Entries.find(parent);
  return it != Entries.end() && it->second.bDirectory;
}

TFakePlatform::TEntry* TFakePlatform::Find(const std::u16string& path) {
  return FindKey(Key(path));
}

TFakePlatform::TEntry* TFakePlatform::FindKey(const std::u16string& key) {
  auto it = Entries.find(key);
  return it == Entries.end() ? nullptr : &it->second;
}

const TFakePlatform::TEntry* TFakePlatform::Find(const std::u16string& path) const {
  auto it = Entries.find(Key(path));
  return it == Entries.end() ? nullptr : &it->second;
}

// A process with a file id is matched by the id, so its image is still running after a rename, and
// a new file put at the old path is not. Without an id the image path decides. A process with
// neither matches nothing.
bool TFakePlatform::IsRunningImage(const std::u16string& key) const {
  auto it = Entries.find(key);
  for (const TFakeProcess& p : Processes) {
    if (p.ImageFileId != 0 ? it != Entries.end() && it->second.Id == p.ImageFileId
                           : !p.ImagePath.empty() && Key(p.ImagePath) == key)
      return true;
  }
  return false;
}

uint64_t TFakePlatform::IdAt(const std::u16string& key) const {
  auto it = Entries.find(key);
  return it == Entries.end() ? 0 : it->second.Id;
}

bool TFakePlatform::Holds(const TOpen& open, const std::u16string& key, uint64_t idAtKey) const {
  if (open.Kind != TOpen::okFile && open.Kind != TOpen::okHeld) return false;
  if (open.EntryId == 0) return open.Key == key;
  return idAtKey == open.EntryId;
}

TFakePlatform::TEntry* TFakePlatform::ByHandle(const TOpen& open) {
  if (const auto hint = Entries.find(open.Seen);
      hint != Entries.end() && hint->second.Id == open.EntryId)
    return &hint->second;
  for (auto& [key, entry] : Entries)
    if (entry.Id == open.EntryId) {
      open.Seen = key;
      return &entry;
    }
  return nullptr;
}

TFakePlatform::TEntry& TFakePlatform::NewEntry(const std::u16string& key) {
  TEntry& e = Entries[key];
  e = TEntry{};
  // The fresh id cuts ties with whatever was at this key before: handles and processes bound to
  // the old id no longer match the new entry.
  e.Id = NextEntryId++;
  return e;
}

namespace {
// The sharing an access needs. An open without data access (attributes only)
// neither needs sharing nor denies it to others.
uint32_t SharingNeeded(uint32_t access) {
  uint32_t share = 0;
  if (access & GenericRead) share |= FileShareRead;
  if (access & GenericWrite) share |= FileShareWrite;
  return share;
}
}  // namespace

bool TFakePlatform::SharingAllows(const std::u16string& key, uint32_t access,
                                  uint32_t share) const {
  const uint32_t needs = SharingNeeded(access);
  const uint64_t id = needs == 0 ? 0 : IdAt(key);
  for (const auto& [handle, open] : Handles) {
    if (needs == 0) break;
    if (!Holds(open, key, id) || SharingNeeded(open.Access) == 0) continue;
    if ((needs & open.Share) != needs) return false;
    if ((SharingNeeded(open.Access) & share) != SharingNeeded(open.Access)) return false;
  }
  // A running image is mapped: it shares reading and deletion's rename only.
  if (((access & GenericWrite) || !(share & FileShareRead)) && IsRunningImage(key)) return false;
  return true;
}

bool TFakePlatform::DeleteAllowed(const std::u16string& key) const {
  const uint64_t id = IdAt(key);
  for (const auto& [handle, open] : Handles)
    if (Holds(open, key, id) && SharingNeeded(open.Access) != 0 && !(open.Share & FileShareDelete))
      return false;
  return true;
}

// Unlike DeleteAllowed, this ignores access and sharing: one file handle of whatever kind keeps
// the entry alive.
bool TFakePlatform::IsHeld(uint64_t entryId) const {
  return std::any_of(Handles.begin(), Handles.end(), [&](const auto& handle) {
    const TOpen& open = handle.second;
    return (open.Kind == TOpen::okFile || open.Kind == TOpen::okHeld) && open.EntryId == entryId;
  });
}

void TFakePlatform::Close(std::map<THandleValue, TOpen>::iterator handle) {
  const uint64_t entryId = handle->second.EntryId;
  TEntry* file = entryId == 0 ? nullptr : ByHandle(handle->second);
  const std::u16string key = handle->second.Seen;
  Handles.erase(handle);
  if (file != nullptr && file->bDeletePending && !IsHeld(entryId)) EraseName(key);
}

// Returns false so a bool method can fail in one statement. Methods that return a handle or number
// use the comma operator: "return Fail(error), InvalidHandleValue" sets the error and yields the
// second value.
bool TFakePlatform::Fail(uint32_t error) {
  LastError = error;
  return false;
}

THandleValue TFakePlatform::NewHandle(TOpen open) {
  THandleValue h = NextHandle;
  // Steps of four keep handles multiples of four, as on Windows.
  NextHandle += 4;
  Handles.emplace(h, std::move(open));
  // Clears the last error, so a caller that wants to report something along with a valid handle
  // must set it afterwards, as CreateMutexW does.
  LastError = 0;
  return h;
}

void TFakePlatform::AddFile(const std::u16string& path, const std::string& content,
                            uint32_t attributes) {
  std::u16string parent = ExtractFileDir(path);
  // Missing parents are created on the way. A root such as "C:\" has three units and gets no
  // entry; a longer directory loses its trailing separator first.
  if (parent.size() > 3) AddDirectory(parent.substr(0, parent.size() - 1));
  // A file already at this path is replaced whole, with a new id, whatever its attributes or open
  // handles.
  TEntry& e = NewEntry(Key(path));
  e.Path = path;
  e.Attributes = attributes;
  e.Content = content;
}

void TFakePlatform::AddDirectory(const std::u16string& path, uint32_t attributes) {
  std::u16string key = Key(path);
  if (key.size() <= 3) return;
  auto it = Entries.find(key);
  if (it != Entries.end() && it->second.bDirectory) return;  // and so are its parents
  std::size_t cut = path.find_last_of(u'\\');
  if (cut != std::u16string::npos && cut > 2) AddDirectory(path.substr(0, cut));
  TEntry& e = NewEntry(key);
  e.Path = path;
  e.bDirectory = true;
  e.Attributes = attributes | FileAttributeDirectory;
}

void TFakePlatform::AddSymbolicLink(const std::u16string& path, const std::u16string& target) {
  AddFile(path, {}, FileAttributeArchive | FileAttributeReparsePoint);
  Find(path)->LinkTarget = target;
}

void TFakePlatform::SetLinkCount(const std::u16string& path, uint32_t links) {
  Find(path)->Links = links;
}

void TFakePlatform::SetSecurity(const std::u16string& path, const TObjectSecurity& security) {
  Find(path)->Security = security;
}

std::optional<TObjectSecurity> TFakePlatform::Security(const std::u16string& path) const {
  const TEntry* e = Find(path);
  return e == nullptr ? std::nullopt : e->Security;
}

void TFakePlatform::AddShortcut(const std::u16string& path, const TFakeShortcut& shortcut) {
  AddFile(path, "L\0\0\0", FileAttributeArchive);
  // Find cannot return null here, as AddFile has just made the entry. Link is what marks a file as
  // a shortcut: LoadShortcut reads it and not the content.
  Find(path)->Link = shortcut;
}

// A file whose deletion is pending still counts as existing, until its last handle is closed.
bool TFakePlatform::Exists(const std::u16string& path) const { return Find(path) != nullptr; }

bool TFakePlatform::IsDirectory(const std::u16string& path) const {
  const TEntry* e = Find(path);
  return e != nullptr && e->bDirectory;
}

std::string TFakePlatform::Content(const std::u16string& path) const {
  // A missing file and an empty one both give an empty string; Exists tells them apart.
  const TEntry* e = Find(path);
  return e == nullptr ? std::string() : e->Content;
}

// For tests: unlike GetFileAttributesW it logs nothing, leaves the last error alone and still
// reports a file whose deletion is pending.
uint32_t TFakePlatform::Attributes(const std::u16string& path) const {
  const TEntry* e = Find(path);
  return e == nullptr ? InvalidFileAttributes : e->Attributes;
}

std::optional<TFakeShortcut> TFakePlatform::Shortcut(const std::u16string& path) const {
  const TEntry* e = Find(path);
  return e == nullptr ? std::nullopt : e->Link;
}

std::vector<std::u16string> TFakePlatform::List(const std::u16string& directory) const {
  std::vector<std::u16string> names;
  std::u16string dir = Key(directory);
  // Gives direct children only. Names come from entry.Path, because the key has lost the original
  // letter case.
  for (const auto& [key, entry] : Entries)  // keys are upper case: the system's order
    if (ParentKey(key) == dir) names.push_back(ExtractFileName(entry.Path));
  return names;
}

THandleValue TFakePlatform::HoldOpen(const std::u16string& path, uint32_t access, uint32_t share,
                                     uint32_t processId) {
  TOpen open;
  open.Kind = TOpen::okHeld;
  open.ProcessId = processId;
  open.Key = open.Seen = Key(path);
  if (const TEntry* e = Find(path)) open.EntryId = e->Id;
  open.Access = access;
  open.Share = share;
  return NewHandle(std::move(open));
}

void TFakePlatform::CloseHeld(THandleValue handle) {
  auto it = Handles.find(handle);
  // Goes through Close, so releasing the last hold also finishes a pending deletion. Unknown
  // handles are ignored.
  if (it != Handles.end()) Close(it);
}

void TFakePlatform::EndProcess() {
  for (auto it = Handles.begin(); it != Handles.end();) {
    if (it->second.Kind == TOpen::okHeld) {
      ++it;
      continue;
    }
    const auto next = std::next(it);
    Close(it);
    it = next;
  }
}

// Held handles belong to the test, so they are left out. Files, searches, snapshots, processes and
// mutexes all count, and a result above zero at the end of a run means that something was not
// closed.
std::size_t TFakePlatform::OpenHandles() const {
  return std::count_if(Handles.begin(), Handles.end(),
                       [](const auto& handle) { return handle.second.Kind != TOpen::okHeld; });
}

THandleValue TFakePlatform::CreateFileW(const std::u16string& path, uint32_t access, uint32_t share,
                                        uint32_t disposition, uint32_t flags) {
  LogCall("CreateFileW", [&] {
    return U8(path) + ", " +
           Flags(access, {{GenericRead, "GENERIC_READ"}, {GenericWrite, "GENERIC_WRITE"}}) + ", " +
           Flags(share, {{FileShareRead, "FILE_SHARE_READ"},
                         {FileShareWrite, "FILE_SHARE_WRITE"},
                         {FileShareDelete, "FILE_SHARE_DELETE"}}) +
           ", " + Disposition(disposition);
  });
  if (FailedAsAsked()) return InvalidHandleValue;
  const std::u16string key = Key(path);
  TEntry* e = FindKey(key);
  if (path.empty()) return Fail(ErrorPathNotFound), InvalidHandleValue;
  if (e != nullptr && !e->LinkTarget.empty() && !(flags & FileFlagOpenReparsePoint)) {
    const std::u16string target = e->LinkTarget;
    if (disposition == CreateNew) return Fail(ErrorFileExists), InvalidHandleValue;
    return CreateFileW(target, access, share, disposition, flags);
  }
  if (e == nullptr) {
    if (!ParentExists(path)) return Fail(ErrorPathNotFound), InvalidHandleValue;
    if (disposition == OpenExisting) return Fail(ErrorFileNotFound), InvalidHandleValue;
    AddFile(path, {}, FileAttributeArchive);
    e = FindKey(key);
  } else {
    if (e->bDirectory || e->bDeletePending) return Fail(ErrorAccessDenied), InvalidHandleValue;
    if (disposition == CreateNew) return Fail(ErrorFileExists), InvalidHandleValue;
    if ((access & GenericWrite) && (e->Attributes & FileAttributeReadonly))
      return Fail(ErrorAccessDenied), InvalidHandleValue;
    if (!SharingAllows(key, access, share)) return Fail(ErrorSharingViolation), InvalidHandleValue;
    if (disposition == CreateAlways) {
      if (e->Attributes & (FileAttributeHidden | FileAttributeSystem))
        return Fail(ErrorAccessDenied), InvalidHandleValue;
      e->Content.clear();
      e->Link.reset();
      ShareWithLinks(*e);
    }
  }
  TOpen open;
  open.Kind = TOpen::okFile;
  open.Key = key;
  open.Seen = key;
  open.EntryId = e->Id;
  open.Access = access;
  open.Share = share;
  return NewHandle(std::move(open));
}

uint32_t TFakePlatform::GetFileSize(THandleValue file) {
  Log("GetFileSize");
  auto it = Handles.find(file);
  // All bits set is the failure value of GetFileSize; a handle whose file is gone gives 0 instead.
  if (it == Handles.end()) return Fail(ErrorInvalidHandle), 0xFFFFFFFFu;
  const TEntry* e = ByHandle(it->second);
  return e == nullptr ? 0 : static_cast<uint32_t>(e->Content.size());
}

bool TFakePlatform::GetFileSizeEx(THandleValue file, int64_t& size) {
  Log("GetFileSizeEx");
  auto it = Handles.find(file);
  if (it == Handles.end()) return Fail(ErrorInvalidHandle);
  const TEntry* e = ByHandle(it->second);
  size = e == nullptr ? 0 : static_cast<int64_t>(e->Content.size());
  return true;
}

bool TFakePlatform::SetFilePointerEx(THandleValue file, int64_t distance, uint32_t method) {
  auto it = Handles.find(file);
  if (it == Handles.end()) return Fail(ErrorInvalidHandle);
  const TEntry* e = ByHandle(it->second);
  // Offsets count from the start, the current position or, for other methods, the end. In a file
  // of 10 bytes, -4 from the end gives 6, while -11 fails and leaves the position alone.
  int64_t base = method == FileBegin ? 0
                 : method == FileCurrent
                     ? static_cast<int64_t>(it->second.Position)
                     : static_cast<int64_t>(e == nullptr ? 0 : e->Content.size());
  if (base + distance < 0) return Fail(ErrorInvalidParameter);
  // A position past the end is accepted: reading there returns nothing, and writing fills the gap
  // with zero bytes.
  it->second.Position = static_cast<uint64_t>(base + distance);
  return true;
}

bool TFakePlatform::ReadFile(THandleValue file, void* buffer, uint32_t count, uint32_t& read) {
  LogCall("ReadFile", [&] { return std::to_string(count); });
  read = 0;
  if (FailedAsAsked()) return false;
  auto it = Handles.find(file);
  if (it == Handles.end() || !(it->second.Access & GenericRead)) return Fail(ErrorAccessDenied);
  const TEntry* e = ByHandle(it->second);
  if (e == nullptr) return Fail(ErrorInvalidHandle);
  uint64_t pos = it->second.Position;
  if (pos < e->Content.size()) {
    read = static_cast<uint32_t>(std::min<uint64_t>(count, e->Content.size() - pos));
    std::memcpy(buffer, e->Content.data() + pos, read);
  }
  it->second.Position += read;
  return true;
}

bool TFakePlatform::WriteFile(THandleValue file, const void* buffer, uint32_t count,
                              uint32_t& written) {
  auto it = Handles.find(file);
  TEntry* e = it == Handles.end() ? nullptr : ByHandle(it->second);
  // Named by the file's name now: a kept handle's writes tell whose they are.
  LogCall("WriteFile", [&] {
    return (e == nullptr ? std::string("?") : U8(e->Path)) + ", " + std::to_string(count);
  });
  written = 0;
  const bool bFailed = FailedAsAsked();
  if (bFailed && TornWriteBytes == 0) return false;
  if (it == Handles.end() || !(it->second.Access & GenericWrite)) return Fail(ErrorAccessDenied);
  if (e == nullptr) return Fail(ErrorInvalidHandle);
  const uint32_t done = bFailed ? std::min(count, TornWriteBytes) : count;
  uint64_t pos = it->second.Position;
  if (e->Content.size() < pos + done) e->Content.resize(pos + done);
  std::memcpy(e->Content.data() + pos, buffer, done);
  ShareWithLinks(*e);
  it->second.Position += done;
  written = done;
  return !bFailed;
}

bool TFakePlatform::CloseHandle(THandleValue handle) {
  auto it = Handles.find(handle);
  LogCall("CloseHandle", [&] {
    return it == Handles.end()                    ? "?"
           : it->second.Kind == TOpen::okSnapshot ? "snapshot"
           : it->second.Kind == TOpen::okProcess  ? "process"
           : it->second.Kind == TOpen::okThread   ? "thread"
           : it->second.Kind == TOpen::okToken    ? "token"
           : it->second.Kind == TOpen::okMutex    ? "mutex " + U8(it->second.Key)
                                                  : U8(it->second.Key);
  });
  if (it == Handles.end() || it->second.Kind == TOpen::okFind) return Fail(ErrorInvalidHandle);
  Close(it);
  return true;
}

bool TFakePlatform::FillFind(TOpen& search, TFindData& data) {
  // The end of the list fails with ErrorNoMoreFiles and leaves data untouched, which lets a caller
  // tell it from a real error.
  if (search.Next >= search.Found.size()) return Fail(ErrorNoMoreFiles);
  data = search.Found[search.Next++];
  return true;
}

THandleValue TFakePlatform::FindFirstFileW(const std::u16string& pattern, TFindData& data) {
  LogCall("FindFirstFileW", [&] { return U8(pattern); });
  std::u16string dir = ParentKey(Key(pattern));
  std::u16string mask = ExtractFileName(pattern);
  const bool bDriveRoot = dir.empty() || (dir.size() == 2 && dir[1] == u':');
  if (!bDriveRoot) {
    auto it = Entries.find(dir);
    if (it == Entries.end() || !it->second.bDirectory)
      return Fail(ErrorPathNotFound), InvalidHandleValue;
  }
  // Like the system, the search reads the (small) directory at once: what
  // is renamed later is still reported as it was, and nothing new is.
  TOpen search;
  search.Kind = TOpen::okFind;
  auto add = [&](const std::u16string& name, uint32_t attributes, uint64_t size) {
    if (!WildcardMatch(mask, name)) return;
    TFindData& found = search.Found.emplace_back();
    found.FileAttributes = attributes;
    found.FileSize = size;
    std::copy_n(name.data(), std::min<std::size_t>(name.size(), MaxPath - 1), found.FileName);
  };
  if (!bDriveRoot) {
    add(u".", FileAttributeDirectory, 0);
    add(u"..", FileAttributeDirectory, 0);
  }
  for (const auto& [key, entry] : Entries)  // upper-case keys: the system's order
    if (ParentKey(key) == dir)
      add(ExtractFileName(entry.Path), entry.Attributes, entry.Content.size());
  if (search.Found.empty()) return Fail(ErrorFileNotFound), InvalidHandleValue;
  THandleValue h = NewHandle(std::move(search));
  FillFind(Handles[h], data);
  return h;
}

bool TFakePlatform::FindNextFileW(THandleValue find, TFindData& data) {
  Log("FindNextFileW");
  auto it = Handles.find(find);
  if (it == Handles.end() || it->second.Kind != TOpen::okFind) return Fail(ErrorInvalidHandle);
  return FillFind(it->second, data);
}

bool TFakePlatform::FindClose(THandleValue find) {
  Log("FindClose");
  auto it = Handles.find(find);
  if (it == Handles.end() || it->second.Kind != TOpen::okFind) return Fail(ErrorInvalidHandle);
  // Erased directly and not through Close, because a search holds no file whose pending deletion
  // could be due.
  Handles.erase(it);
  return true;
}

void TFakePlatform::MoveTree(const std::u16string& fromKey, const std::u16string& to) {
  std::u16string toKey = Key(to);
  std::vector<std::pair<std::u16string, TEntry>> moved;
  // The tree is among the keys that begin with its own, which sort together.
  for (auto it = Entries.lower_bound(fromKey);
       it != Entries.end() && it->first.starts_with(fromKey);) {
    const std::u16string& key = it->first;
    if (key.size() == fromKey.size() || key[fromKey.size()] == u'\\') {
      TEntry e = std::move(it->second);
      std::u16string rest = key.substr(fromKey.size());
      e.Path = key == fromKey ? to : to + e.Path.substr(e.Path.size() - rest.size());
      moved.emplace_back(toKey + rest, std::move(e));
      it = Entries.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [key, e] : moved) Entries[key] = std::move(e);
}

bool TFakePlatform::MoveFileExW(const std::u16string& from, const std::u16string& to,
                                uint32_t flags) {
  LogCall("MoveFileExW", [&] {
    return U8(from) + ", " + U8(to) + ", " +
           Flags(flags, {{MovefileReplaceExisting, "MOVEFILE_REPLACE_EXISTING"},
                         {2, "MOVEFILE_COPY_ALLOWED"}});
  });
  if (FailedAsAsked()) return false;
  TEntry* source = Find(from);
  if (source == nullptr) return Fail(ParentExists(from) ? ErrorFileNotFound : ErrorPathNotFound);
  if (!ParentExists(to)) return Fail(ErrorPathNotFound);
  if (source->bDeletePending) return Fail(ErrorAccessDenied);
  std::u16string fromKey = Key(from), toKey = Key(to);
  if (!DeleteAllowed(fromKey)) return Fail(ErrorSharingViolation);
  if (Drive(fromKey) != Drive(toKey)) {
    if (!(flags & 2) || source->bDirectory) return Fail(ErrorNotSameDevice);
  }
  if (fromKey == toKey) {
    source->Path = to;
    return true;
  }
  if (TEntry* target = Find(to)) {
    if (!(flags & MovefileReplaceExisting)) return Fail(ErrorAlreadyExists);
    if (target->bDirectory || source->bDirectory) return Fail(ErrorAccessDenied);
    if (target->Attributes & FileAttributeReadonly) return Fail(ErrorAccessDenied);
    if (IsRunningImage(toKey) || target->bDeletePending) return Fail(ErrorAccessDenied);
    // The system refuses to replace a file others hold open, whatever they
    // share: access denied (a sharing violation is for the file being moved).
    if (!DeleteAllowed(toKey) || IsHeld(target->Id)) return Fail(ErrorAccessDenied);
    EraseName(toKey);
  }
  MoveTree(fromKey, to);
  return true;
}

bool TFakePlatform::MoveFileW(const std::u16string& from, const std::u16string& to) {
  Log("MoveFileW(" + U8(from) + ", " + U8(to) + ")");
  if (FailedAsAsked()) return false;
  TEntry* source = Find(from);
  if (source == nullptr) return Fail(ParentExists(from) ? ErrorFileNotFound : ErrorPathNotFound);
  if (!ParentExists(to)) return Fail(ErrorPathNotFound);
  if (source->bDeletePending) return Fail(ErrorAccessDenied);
  if (const TEntry* target = Find(to); target != nullptr && Key(from) != Key(to))
    return Fail(target->bDeletePending ? ErrorAccessDenied : ErrorAlreadyExists);
  std::u16string fromKey = Key(from);
  if (!DeleteAllowed(fromKey)) return Fail(ErrorSharingViolation);
  if (Drive(fromKey) != Drive(Key(to)) && source->bDirectory) return Fail(ErrorNotSameDevice);
  MoveTree(fromKey, to);
  return true;
}

bool TFakePlatform::CopyFileW(const std::u16string& from, const std::u16string& to,
                              bool bFailIfExists) {
  Log("CopyFileW(" + U8(from) + ", " + U8(to) + ", " + (bFailIfExists ? "TRUE" : "FALSE") + ")");
  if (FailedAsAsked()) return false;
  const TEntry* source = Find(from);
  if (source == nullptr) return Fail(ParentExists(from) ? ErrorFileNotFound : ErrorPathNotFound);
  if (source->bDirectory || source->bDeletePending) return Fail(ErrorAccessDenied);
  if (!SharingAllows(Key(from), GenericRead, FileShareRead)) return Fail(ErrorSharingViolation);
  if (!ParentExists(to)) return Fail(ErrorPathNotFound);
  if (const TEntry* target = Find(to)) {
    if (bFailIfExists) return Fail(ErrorFileExists);
    if (target->bDirectory || target->bDeletePending ||
        (target->Attributes & (FileAttributeReadonly | FileAttributeHidden | FileAttributeSystem)))
      return Fail(ErrorAccessDenied);
    if (!SharingAllows(Key(to), GenericWrite, 0)) return Fail(ErrorSharingViolation);
  }
  TEntry copy = *source;
  copy.Path = to;
  copy.Id = NextEntryId++;
  copy.Attributes = source->Attributes | FileAttributeArchive;
  Entries[Key(to)] = std::move(copy);
  return true;
}

bool TFakePlatform::DeleteFileW(const std::u16string& path) {
  LogCall("DeleteFileW", [&] { return U8(path); });
  if (FailedAsAsked()) return false;
  TEntry* e = Find(path);
  if (e == nullptr) return Fail(ParentExists(path) ? ErrorFileNotFound : ErrorPathNotFound);
  std::u16string key = Key(path);
  if (e->bDirectory || e->bDeletePending || (e->Attributes & FileAttributeReadonly) ||
      IsRunningImage(key))
    return Fail(ErrorAccessDenied);
  if (!DeleteAllowed(key)) return Fail(ErrorSharingViolation);
  if (IsHeld(e->Id))
    e->bDeletePending = true;
  else
    EraseName(key);
  return true;
}

bool TFakePlatform::RemoveDirectoryW(const std::u16string& path) {
  Log("RemoveDirectoryW(" + U8(path) + ")");
  if (FailedAsAsked()) return false;
  const TEntry* e = Find(path);
  if (e == nullptr) return Fail(ErrorFileNotFound);
  if (!e->bDirectory) return Fail(267);  // ERROR_DIRECTORY
  std::u16string key = Key(path);
  if (!(e->Attributes & FileAttributeReparsePoint))
    for (const auto& [k, entry] : Entries)
      if (ParentKey(k) == key) return Fail(ErrorDirNotEmpty);
  Entries.erase(key);
  return true;
}

TFakePlatform::TEntry* TFakePlatform::NewDirectory(const std::u16string& path) {
  if (FailedAsAsked()) return nullptr;
  if (Find(path) != nullptr) return Fail(ErrorAlreadyExists), nullptr;
  if (!ParentExists(path)) return Fail(ErrorPathNotFound), nullptr;
  TEntry& e = NewEntry(Key(path));
  e.Path = path;
  e.bDirectory = true;
  e.Attributes = FileAttributeDirectory;
  return &e;
}

bool TFakePlatform::CreateDirectoryW(const std::u16string& path) {
  Log("CreateDirectoryW(" + U8(path) + ")");
  return NewDirectory(path) != nullptr;
}

uint32_t TFakePlatform::GetFileAttributesW(const std::u16string& path) {
  LogCall("GetFileAttributesW", [&] { return U8(path); });
  const TEntry* e = Find(path);
  if (e == nullptr || e->bDeletePending) {
    Fail(e != nullptr         ? ErrorAccessDenied
         : ParentExists(path) ? ErrorFileNotFound
                              : ErrorPathNotFound);
    return InvalidFileAttributes;
  }
  return e->Attributes;
}

bool TFakePlatform::SetFileAttributesW(const std::u16string& path, uint32_t attributes) {
  LogCall("SetFileAttributesW", [&] { return U8(path) + ", " + Hex(attributes); });
  if (FailedAsAsked()) return false;
  TEntry* e = Find(path);
  if (e == nullptr) return Fail(ParentExists(path) ? ErrorFileNotFound : ErrorPathNotFound);
  if (e->bDeletePending) return Fail(ErrorAccessDenied);
  uint32_t kept = e->Attributes & (FileAttributeDirectory | FileAttributeReparsePoint);
  uint32_t set = attributes & ~(FileAttributeDirectory | FileAttributeReparsePoint);
  if (set == FileAttributeNormal && kept != 0) set = 0;
  e->Attributes = kept | set;
  ShareWithLinks(*e);
  return true;
}

uint32_t TFakePlatform::GetTempPathW(uint32_t size, char16_t* buffer) {
  Log("GetTempPathW(" + std::to_string(size) + ")");
  // A short buffer returns the size needed with the terminator, success returns the length without
  // it. For a path of 8 units, a size of 8 returns 9 and a size of 9 returns 8.
  if (TempPath.size() + 1 > size) return static_cast<uint32_t>(TempPath.size() + 1);
  std::copy(TempPath.begin(), TempPath.end(), buffer);
  buffer[TempPath.size()] = 0;
  return static_cast<uint32_t>(TempPath.size());
}

// Most successful calls leave the old value standing, so it tells something only right after a
// failure, or after a call that made a handle.
uint32_t TFakePlatform::GetLastError() { return LastError; }

// A few of the system's texts, as FormatMessageW gives them with
// FORMAT_MESSAGE_MAX_WIDTH_MASK: the closing line break a space ("System
// Error Codes", "FormatMessageW function", Microsoft docs).
std::u16string TFakePlatform::FormatMessageW(uint32_t error) {
  switch (error) {
    case 5: return u"Access is denied. ";
    case 32:
      return u"The process cannot access the file because it is being used by another process. ";
    case 1058:
      return u"The service cannot be started, either because it is disabled or because it has no "
             u"enabled devices associated with it. ";
    case 1400: return u"Invalid window handle. ";
    default: return {};
  }
}

// --- processes and threads ------------------------------------------------

uint32_t TFakePlatform::StartProcess(const std::u16string& imagePath, bool bTerminable) {
  TFakeProcess p;
  p.Id = NextProcessId++;
  p.ExeFile = ExtractFileName(imagePath);
  p.ImagePath = imagePath;
  p.bTerminable = bTerminable;
  // Ties the process to the file itself, so renaming the image does not free it. If no such file
  // exists, the image path is used for the comparison.
  if (const TEntry* e = Find(imagePath)) p.ImageFileId = e->Id;
  Processes.push_back(p);
  return p.Id;
}

// Taken exactly as given: the test chooses the id and whether a file is linked.
void TFakePlatform::AddProcess(const TFakeProcess& process) { Processes.push_back(process); }

bool TFakePlatform::IsRunning(uint32_t processId) const {
  return std::any_of(Processes.begin(), Processes.end(),
                     [&](const TFakeProcess& p) { return p.Id == processId; });
}

THandleValue TFakePlatform::CreateToolhelp32Snapshot(uint32_t flags, uint32_t processId) {
  LogCall("CreateToolhelp32Snapshot", [&] {
    return std::string(flags == Th32csSnapprocess  ? "TH32CS_SNAPPROCESS"
                       : flags == Th32csSnapthread ? "TH32CS_SNAPTHREAD"
                                                   : Hex(flags)) +
           ", " + std::to_string(processId);
  });
  TOpen snap;
  snap.Kind = TOpen::okSnapshot;
  snap.Snapshot = Processes;
  return NewHandle(std::move(snap));
}

bool TFakePlatform::Process32FirstW(THandleValue snapshot, TProcessEntry& entry) {
  Log("Process32FirstW");
  auto it = Handles.find(snapshot);
  if (it == Handles.end() || it->second.Kind != TOpen::okSnapshot) return Fail(ErrorInvalidHandle);
  // Rewinds, so a snapshot can be walked again. Process32NextW does the rest and does not log, so
  // a whole walk adds one line here.
  it->second.Next = 0;
  return Process32NextW(snapshot, entry);
}

bool TFakePlatform::Process32NextW(THandleValue snapshot, TProcessEntry& entry) {
  auto it = Handles.find(snapshot);
  if (it == Handles.end() || it->second.Kind != TOpen::okSnapshot) return Fail(ErrorInvalidHandle);
  TOpen& snap = it->second;
  if (snap.Next >= snap.Snapshot.size()) return Fail(ErrorNoMoreFiles);
  const TFakeProcess& p = snap.Snapshot[snap.Next++];
  // Clears what the previous process left, since the copy below writes no terminator.
  entry = TProcessEntry{};
  entry.ProcessId = p.Id;
  std::copy_n(p.ExeFile.data(), std::min<std::size_t>(p.ExeFile.size(), MaxPath), entry.ExeFile);
  return true;
}

THandleValue TFakePlatform::OpenProcess(uint32_t access, bool bInherit, uint32_t processId) {
  LogCall("OpenProcess", [&] {
    return Flags(access, {{ProcessTerminate, "PROCESS_TERMINATE"},
                          {ProcessQueryLimitedInformation, "PROCESS_QUERY_LIMITED_INFORMATION"}}) +
           ", " + (bInherit ? "TRUE" : "FALSE") + ", " + std::to_string(processId);
  });
  if (FailedAsAsked()) return NullHandleValue;
  auto p = std::find_if(Processes.begin(), Processes.end(),
                        [&](const TFakeProcess& q) { return q.Id == processId; });
  if (p == Processes.end()) return Fail(ErrorInvalidParameter), NullHandleValue;
  if (!p->bTerminable) return Fail(ErrorAccessDenied), NullHandleValue;
  TOpen open;
  open.Kind = TOpen::okProcess;
  open.ProcessId = processId;
  open.Access = access;
  open.bElevated = p->bElevated;
  return NewHandle(std::move(open));
}

bool TFakePlatform::TerminateProcess(THandleValue process, uint32_t exitCode) {
  auto it = Handles.find(process);
  uint32_t id = it == Handles.end() ? 0 : it->second.ProcessId;
  Log("TerminateProcess(" + std::to_string(id) + ", " + std::to_string(exitCode) + ")");
  if (it == Handles.end() || it->second.Kind != TOpen::okProcess) return Fail(ErrorInvalidHandle);
  std::erase_if(Processes, [&](const TFakeProcess& p) { return p.Id == id; });
  // Its handles close with it.
  for (auto held = Handles.begin(); held != Handles.end();) {
    const auto next = std::next(held);
    if (held->second.Kind == TOpen::okHeld && held->second.ProcessId == id) Close(held);
    held = next;
  }
  return true;
}

std::u16string TFakePlatform::QueryFullProcessImageNameW(THandleValue process) {
  auto it = Handles.find(process);
  const uint32_t id = it == Handles.end() ? 0 : it->second.ProcessId;
  Log("QueryFullProcessImageNameW(" + std::to_string(id) + ")");
  if (it == Handles.end() || it->second.Kind != TOpen::okProcess)
    return Fail(ErrorInvalidHandle), std::u16string();
  if ((it->second.Access & ProcessQueryLimitedInformation) == 0)
    return Fail(ErrorAccessDenied), std::u16string();
  auto p = std::find_if(Processes.begin(), Processes.end(),
                        [&](const TFakeProcess& q) { return q.Id == id; });
  // A process that has ended keeps no image name to give.
  if (p == Processes.end() || p->ImagePath.empty())
    return Fail(ErrorInvalidParameter), std::u16string();
  return p->ImagePath;
}

bool TFakePlatform::Thread32First(THandleValue snapshot, TThreadEntry& entry) {
  Log("Thread32First");
  auto it = Handles.find(snapshot);
  if (it == Handles.end() || it->second.Kind != TOpen::okSnapshot) return Fail(ErrorInvalidHandle);
  it->second.Next = 0;
  return Thread32Next(snapshot, entry);
}

bool TFakePlatform::Thread32Next(THandleValue snapshot, TThreadEntry& entry) {
  auto it = Handles.find(snapshot);
  if (it == Handles.end() || it->second.Kind != TOpen::okSnapshot) return Fail(ErrorInvalidHandle);
  TOpen& snap = it->second;
  if (snap.Next >= snap.Snapshot.size()) return Fail(ErrorNoMoreFiles);
  const TFakeProcess& p = snap.Snapshot[snap.Next++];
  entry = {ThreadIdOf(p.Id), p.Id};
  return true;
}

THandleValue TFakePlatform::OpenThread(uint32_t access, bool bInherit, uint32_t threadId) {
  Log("OpenThread(" +
      std::string(access == ThreadSuspendResume ? "THREAD_SUSPEND_RESUME" : Hex(access)) + ", " +
      (bInherit ? "TRUE" : "FALSE") + ", " + std::to_string(threadId) + ")");
  auto p = std::find_if(Processes.begin(), Processes.end(),
                        [&](const TFakeProcess& q) { return ThreadIdOf(q.Id) == threadId; });
  if (p == Processes.end()) return Fail(ErrorInvalidParameter), NullHandleValue;
  if (!p->bTerminable) return Fail(ErrorAccessDenied), NullHandleValue;
  TOpen open;
  open.Kind = TOpen::okThread;
  open.ProcessId = p->Id;
  return NewHandle(std::move(open));
}

TFakeProcess* TFakePlatform::ThreadOwner(THandleValue thread) {
  auto it = Handles.find(thread);
  if (it == Handles.end() || it->second.Kind != TOpen::okThread) return nullptr;
  auto p = std::find_if(Processes.begin(), Processes.end(),
                        [&](const TFakeProcess& q) { return q.Id == it->second.ProcessId; });
  return p == Processes.end() ? nullptr : &*p;
}

uint32_t TFakePlatform::SuspendThread(THandleValue thread) {
  TFakeProcess* p = ThreadOwner(thread);
  Log("SuspendThread(" + std::to_string(p ? ThreadIdOf(p->Id) : 0) + ")");
  if (!p) return Fail(ErrorInvalidHandle), SuspendFailed;
  return p->SuspendCount++;
}

uint32_t TFakePlatform::ResumeThread(THandleValue thread) {
  TFakeProcess* p = ThreadOwner(thread);
  Log("ResumeThread(" + std::to_string(p ? ThreadIdOf(p->Id) : 0) + ")");
  if (!p) return Fail(ErrorInvalidHandle), SuspendFailed;
  const uint32_t before = p->SuspendCount;
  if (before > 0) --p->SuspendCount;
  return before;
}

uint32_t TFakePlatform::WinExec(const std::string& commandLine, uint32_t show) {
  Log("WinExec(" + commandLine + ", " +
      (show == SwHide         ? "SW_HIDE"
       : show == SwShownormal ? "SW_SHOWNORMAL"
                              : std::to_string(show)) +
      ")");
  WinExecLines.push_back(commandLine);
  // WinExec reports success with values above 31, so without a hook each start succeeds. A hook
  // can return an error code or add a process.
  return OnWinExec ? OnWinExec(commandLine, show) : 33;
}

std::u16string TFakePlatform::GetCommandLineW() { return CommandLine; }
std::u16string TFakePlatform::GetModuleFileNameW() { return ModuleFileName; }
uint32_t TFakePlatform::GetCurrentProcessId() { return CurrentProcessId; }
// The pseudo handle of the current thread: it is in no table and needs no closing.
THandleValue TFakePlatform::GetCurrentThread() { return -2; }

// The pseudo handle Windows gives, which no handle of the fake takes.
THandleValue TFakePlatform::GetCurrentProcess() { return -1; }

namespace {
constexpr uint32_t ErrorBadTokenType = 1349;
constexpr uint32_t ErrorInvalidWindowHandle = 1400;
constexpr uint32_t ProcessQueryInformation = 0x400;

std::string TokenAccess(uint32_t access) {
  return Flags(access, {{TokenQuery, "TOKEN_QUERY"},
                        {TokenDuplicate, "TOKEN_DUPLICATE"},
                        {TokenAssignPrimary, "TOKEN_ASSIGN_PRIMARY"},
                        {TokenAdjustDefault, "TOKEN_ADJUST_DEFAULT"},
                        {TokenAdjustSessionId, "TOKEN_ADJUST_SESSIONID"}});
}

std::string TokenOwner(uint32_t processId, uint32_t self) {
  return processId == self ? std::string("self") : std::to_string(processId);
}
}  // namespace

const TFakePlatform::TOpen* TFakePlatform::Token(THandleValue token) {
  auto it = Handles.find(token);
  if (it == Handles.end() || it->second.Kind != TOpen::okToken)
    return Fail(ErrorInvalidHandle), nullptr;
  return &it->second;
}

bool TFakePlatform::OpenProcessToken(THandleValue process, uint32_t access, THandleValue& token) {
  token = NullHandleValue;
  const bool bSelf = process == GetCurrentProcess();
  auto it = Handles.find(process);
  const bool bProcess = it != Handles.end() && it->second.Kind == TOpen::okProcess;
  const uint32_t owner = bSelf ? CurrentProcessId : bProcess ? it->second.ProcessId : 0;
  Log("OpenProcessToken(" + TokenOwner(owner, CurrentProcessId) + ", " + TokenAccess(access) + ")");
  if (FailedAsAsked()) return false;
  if (!bSelf && !bProcess) return Fail(ErrorInvalidHandle);
  // The process handle needs query access to open the token.
  if (bProcess && !(it->second.Access & (ProcessQueryLimitedInformation | ProcessQueryInformation)))
    return Fail(ErrorAccessDenied);
  TOpen open;
  open.Kind = TOpen::okToken;
  open.ProcessId = owner;
  open.Access = access;
  open.bElevated = bSelf ? bElevated : it->second.bElevated;
  token = NewHandle(std::move(open));
  return true;
}

bool TFakePlatform::GetTokenInformation(THandleValue token, int informationClass,
                                        TTokenElevation& information) {
  const TOpen* open = Token(token);
  Log("GetTokenInformation(" +
      (open ? "token of " + TokenOwner(open->ProcessId, CurrentProcessId) : "?") + ", " +
      (informationClass == TokenElevation ? "TokenElevation" : std::to_string(informationClass)) +
      ")");
  if (FailedAsAsked()) return false;
  if (!open) return Fail(ErrorInvalidHandle);
  if (informationClass != TokenElevation) return Fail(ErrorInvalidParameter);
  if (!(open->Access & TokenQuery)) return Fail(ErrorAccessDenied);
  information.TokenIsElevated = open->bElevated ? 1 : 0;
  return true;
}

bool TFakePlatform::DuplicateTokenEx(THandleValue token, uint32_t access, int impersonationLevel,
                                     int tokenType, THandleValue& newToken) {
  newToken = NullHandleValue;
  const TOpen* open = Token(token);
  Log("DuplicateTokenEx(" +
      (open ? "token of " + TokenOwner(open->ProcessId, CurrentProcessId) : "?") + ", " +
      TokenAccess(access) + ", " +
      (impersonationLevel == SecurityImpersonation ? "SecurityImpersonation"
                                                   : std::to_string(impersonationLevel)) +
      ", " + (tokenType == TokenPrimary ? "TokenPrimary" : std::to_string(tokenType)) + ")");
  if (FailedAsAsked()) return false;
  if (!open) return Fail(ErrorInvalidHandle);
  if (!(open->Access & TokenDuplicate)) return Fail(ErrorAccessDenied);
  TOpen copy = *open;
  copy.Access = access;
  copy.bPrimary = tokenType == TokenPrimary;
  newToken = NewHandle(std::move(copy));
  return true;
}

std::uintptr_t TFakePlatform::GetShellWindow() {
  Log("GetShellWindow");
  return ShellWindow;
}

uint32_t TFakePlatform::GetWindowThreadProcessId(std::uintptr_t window, uint32_t& processId) {
  processId = 0;
  Log("GetWindowThreadProcessId");
  if (FailedAsAsked()) return 0;
  if (window == 0 || window != ShellWindow) return Fail(ErrorInvalidWindowHandle), 0;
  processId = ShellProcessId;
  return ShellProcessId + 1;
}

bool TFakePlatform::CreateProcessWithTokenW(THandleValue token, uint32_t logonFlags,
                                            const std::u16string& commandLine,
                                            uint32_t creationFlags, const TStartupInfo& startup,
                                            TProcessInformation& information) {
  information = {};
  const TOpen* open = Token(token);
  Log("CreateProcessWithTokenW(" +
      (open ? "token of " + TokenOwner(open->ProcessId, CurrentProcessId) : "?") + ", " +
      std::to_string(logonFlags) + ", " + U8(commandLine) + ", " + std::to_string(creationFlags) +
      ", " + Flags(startup.Flags, {{StartfUseshowwindow, "STARTF_USESHOWWINDOW"}}) + " " +
      (startup.ShowWindow == SwShownormal ? "SW_SHOWNORMAL" : std::to_string(startup.ShowWindow)) +
      ")");
  if (FailedAsAsked()) return false;
  if (!open) return Fail(ErrorInvalidHandle);
  if (!open->bPrimary) return Fail(ErrorBadTokenType);
  constexpr uint32_t needed = TokenQuery | TokenDuplicate | TokenAssignPrimary;
  if ((open->Access & needed) != needed) return Fail(ErrorAccessDenied);
  // The image is the command line's first argument, quoted or up to a space.
  const bool bQuoted = !commandLine.empty() && commandLine[0] == u'"';
  const std::size_t end = commandLine.find(bQuoted ? u'"' : u' ', bQuoted ? 1 : 0);
  const std::u16string image =
      commandLine.substr(bQuoted ? 1 : 0, end == std::u16string::npos ? end : end - bQuoted);
  const TEntry* file = Find(image);
  if (file == nullptr || file->bDirectory) return Fail(ErrorFileNotFound);
  const bool bAsksForAdministrator =
      std::any_of(RequiresAdministrator.begin(), RequiresAdministrator.end(),
                  [&](const std::u16string& path) { return Key(path) == Key(image); });
  if (bAsksForAdministrator && !open->bElevated) return Fail(ErrorElevationRequired);
  TokenStarts.push_back({commandLine, startup, open->ProcessId, open->bElevated});
  const TOpen startedBy = *open;
  information.ProcessId = StartProcess(image);
  Processes.back().bElevated = startedBy.bElevated;
  TOpen process;
  process.Kind = TOpen::okProcess;
  process.ProcessId = information.ProcessId;
  process.Access = ProcessTerminate | ProcessQueryInformation;
  information.Process = NewHandle(process);
  process.Kind = TOpen::okThread;
  information.Thread = NewHandle(process);
  information.ThreadId = information.ProcessId + 1;
  return true;
}

int TFakePlatform::GetThreadPriority(THandleValue) {
  Log("GetThreadPriority");
  return ThreadPriority;
}

bool TFakePlatform::SetThreadPriority(THandleValue, int priority) {
  Log("SetThreadPriority(" + std::to_string(priority) + ")");
  ThreadPriority = priority;
  return true;
}

void TFakePlatform::Sleep(uint32_t milliseconds) {
  LogCall("Sleep", [&] { return std::to_string(milliseconds); });
  TickCount += milliseconds;
  if (OnSleep) OnSleep(milliseconds);
}

bool TFakePlatform::PeekMessageW(TMsg& msg, std::uintptr_t hwnd, uint32_t filterMin,
                                 uint32_t filterMax, uint32_t remove) {
  LogCall("PeekMessageW", [&] {
    return std::to_string(hwnd) + ", " + std::to_string(filterMin) + ", " +
           std::to_string(filterMax) + ", " +
           (remove == PmRemove ? "PM_REMOVE" : std::to_string(remove));
  });
  if (PendingMessages.empty()) return false;
  msg = PendingMessages.front();
  if (remove & PmRemove) PendingMessages.erase(PendingMessages.begin());
  return true;
}

bool TFakePlatform::TranslateMessage(const TMsg& msg) {
  Log("TranslateMessage(" + std::to_string(msg.Message) + ")");
  return false;
}

std::intptr_t TFakePlatform::DispatchMessageW(const TMsg& msg) {
  Log("DispatchMessageW(" + std::to_string(msg.Message) + ")");
  DispatchedMessages.push_back(msg);
  return 0;
}

int TFakePlatform::MessageBoxW(std::uintptr_t owner, const std::u16string& text,
                               const std::u16string& caption, uint32_t type) {
  Log("MessageBoxW(" + std::to_string(owner) + ", " + U8(text) + ", " + U8(caption) + ", " +
      Hex(type) + ")");
  // Kept for the test to inspect; the call answers OK at once and never waits.
  MessageBoxes.push_back({text, caption, type});
  return 1;  // IDOK
}

// --- the progress window -----------------------------------------------------

namespace {

// Records into the platform's list by index: the list may grow meanwhile.
class TFakeProgress : public TProgressWindow {
 public:
  TFakeProgress(TFakePlatform& owner, std::size_t index) : Owner(owner), Index(index) {}
  // Logged past OnCall: a destructor must not throw.
  ~TFakeProgress() override {
    Owner.Calls.push_back("ProgressWindow.Close");
    Owner.ProgressWindows[Index].ClosedAt = Owner.TickCount;
  }
  void Update(const std::u16string& step, uint32_t position) override {
    Owner.Log("ProgressWindow.Update(" + U8(step) + ", " + std::to_string(position) + ")");
    Owner.ProgressWindows[Index].Updates.push_back({Owner.TickCount, step, position});
  }

 private:
  TFakePlatform& Owner;
  std::size_t Index;
};

}  // namespace

std::unique_ptr<TProgressWindow> TFakePlatform::CreateProgressWindow(
    const std::u16string& title, uint32_t showAfterMilliseconds) {
  Log("CreateProgressWindow(" + U8(title) + ", " + std::to_string(showAfterMilliseconds) + ")");
  if (!bProgressWindowAvailable) return nullptr;
  ProgressWindows.push_back({title, showAfterMilliseconds, TickCount, std::nullopt, {}});
  return std::make_unique<TFakeProgress>(*this, ProgressWindows.size() - 1);
}

// --- shell and COM -----------------------------------------------------------

namespace {

constexpr uint32_t GenericAll = 0x10000000u;
constexpr uint32_t MutexAllAccess = 0x001F0001u;

constexpr char16_t TrustedInstallerSid[] =
    u"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// The SDDL aliases and rights the program writes.
std::u16string SidOfAlias(const std::u16string& alias) {
  if (alias == u"SY") return u"S-1-5-18";
  if (alias == u"BA") return u"S-1-5-32-544";
  if (alias == u"BU") return u"S-1-5-32-545";
  if (alias == u"AU") return u"S-1-5-11";
  if (alias == u"IU") return u"S-1-5-4";
  if (alias == u"WD") return u"S-1-1-0";
  return alias;
}

uint32_t RightsOf(const std::u16string& rights) {
  if (rights == u"FA") return 0x1F01FF;
  if (rights == u"FRFX" || rights == u"FXFR") return 0x1200A9;
  if (rights == u"GA") return GenericAll;
  if (rights.starts_with(u"0x")) return static_cast<uint32_t>(std::stoul(U8(rights), nullptr, 16));
  return 0;
}

// "O:<owner>D:P(<type>;<flags>;<rights>;;;<sid>)..."; nothing else is read.
TObjectSecurity ParseSddl(const std::u16string& sddl) {
  TObjectSecurity security;
  const std::size_t dacl = sddl.find(u"D:");
  if (sddl.starts_with(u"O:")) security.Owner = SidOfAlias(sddl.substr(2, dacl - 2));
  if (dacl == std::u16string::npos) return security;
  security.bHasDacl = true;
  for (std::size_t open = sddl.find(u'(', dacl); open != std::u16string::npos;
       open = sddl.find(u'(', open + 1)) {
    const std::u16string ace = sddl.substr(open + 1, sddl.find(u')', open) - open - 1);
    std::vector<std::u16string> parts;
    for (std::size_t start = 0, semi;; start = semi + 1) {
      semi = ace.find(u';', start);
      parts.push_back(ace.substr(start, semi - start));
      if (semi == std::u16string::npos) break;
    }
    if (parts.size() != 6) continue;
    security.Dacl.push_back(
        {static_cast<uint8_t>(parts[0] == u"D" ? 1 : 0), RightsOf(parts[2]), SidOfAlias(parts[5])});
  }
  return security;
}

}  // namespace

bool TFakePlatform::MutexGrants(const std::u16string& name, uint32_t access) const {
  const auto dacl = MutexSecurityElsewhere.find(name);
  if (dacl == MutexSecurityElsewhere.end()) return true;
  // The token's groups: the user, Everyone, Interactive, Authenticated
  // Users, and Administrators only when elevated.
  std::vector<std::u16string> groups = {UserSid, u"S-1-1-0", u"S-1-5-4", u"S-1-5-11"};
  if (bElevated) groups.push_back(u"S-1-5-32-544");
  uint32_t granted = 0;
  for (const TAccessEntry& entry : ParseSddl(dacl->second).Dacl) {
    if (std::find(groups.begin(), groups.end(), entry.Sid) == groups.end()) continue;
    const uint32_t mask = entry.Mask == GenericAll ? MutexAllAccess : entry.Mask;
    if (entry.Type == 1 && (mask & access)) return false;
    if (entry.Type == 0) granted |= mask;
  }
  return (granted & access) == access;
}

bool TFakePlatform::MutexExists(const std::u16string& name) const {
  // A mutex exists if the test lists it as another program's or a handle here is open on it, so
  // closing the last handle makes it vanish. Names are compared exactly, without the folding used
  // for paths.
  return std::find(NamedObjectsElsewhere.begin(), NamedObjectsElsewhere.end(), name) !=
             NamedObjectsElsewhere.end() ||
         std::any_of(Handles.begin(), Handles.end(), [&](const auto& handle) {
           return handle.second.Kind == TOpen::okMutex && handle.second.Key == name;
         });
}

bool TFakePlatform::IsOtherKindOfObject(const std::u16string& name) const {
  return std::find(OtherKindsOfObjectElsewhere.begin(), OtherKindsOfObjectElsewhere.end(), name) !=
         OtherKindsOfObjectElsewhere.end();
}

THandleValue TFakePlatform::NewMutexHandle(const std::u16string& name) {
  TOpen open;
  open.Kind = TOpen::okMutex;
  open.Key = name;
  return NewHandle(std::move(open));
}

THandleValue TFakePlatform::CreateMutexW(bool bInitialOwner, const std::u16string& name) {
  Log("CreateMutexW(" + std::string(bInitialOwner ? "TRUE" : "FALSE") + ", " + U8(name) + ")");
  if (IsOtherKindOfObject(name)) return Fail(ErrorInvalidHandle), NullHandleValue;
  const bool bExists = MutexExists(name);
  if (!MutexGrants(name, MutexAllAccess)) return Fail(ErrorAccessDenied), NullHandleValue;
  const THandleValue handle = NewMutexHandle(name);
  if (bExists) LastError = ErrorAlreadyExists;  // a handle to the existing one
  return handle;
}

THandleValue TFakePlatform::OpenMutexW(uint32_t access, bool bInherit, const std::u16string& name) {
  Log("OpenMutexW(" + std::string(access == Synchronize ? "SYNCHRONIZE" : Hex(access)) + ", " +
      (bInherit ? "TRUE" : "FALSE") + ", " + U8(name) + ")");
  if (IsOtherKindOfObject(name)) return Fail(ErrorInvalidHandle), NullHandleValue;
  if (!MutexExists(name)) return Fail(ErrorFileNotFound), NullHandleValue;
  if (!MutexGrants(name, access)) return Fail(ErrorAccessDenied), NullHandleValue;
  return NewMutexHandle(name);
}

THandleValue TFakePlatform::CreateMutexExW(const std::u16string& name, uint32_t access,
                                           const std::u16string& sddl) {
  Log("CreateMutexExW(" + U8(name) + ", " + Hex(access) + ", " + U8(sddl) + ")");
  if (FailedAsAsked()) return NullHandleValue;
  if (IsOtherKindOfObject(name)) return Fail(ErrorInvalidHandle), NullHandleValue;
  const bool bExists = MutexExists(name);
  if (!MutexGrants(name, access)) return Fail(ErrorAccessDenied), NullHandleValue;
  const THandleValue handle = NewMutexHandle(name);
  if (bExists) LastError = ErrorAlreadyExists;
  return handle;
}

uint32_t TFakePlatform::MsgWaitForMultipleObjects(THandleValue handle, uint32_t milliseconds) {
  const auto open = Handles.find(handle);
  if (open == Handles.end() || open->second.Kind != TOpen::okMutex)
    return Fail(ErrorInvalidHandle), 0xFFFFFFFFu;
  const std::u16string name = open->second.Key;
  Log("MsgWaitForMultipleObjects(" + U8(name) + ", " +
      (milliseconds == Infinite ? std::string("INFINITE") : std::to_string(milliseconds)) + ")");
  if (OnMutexWait) OnMutexWait(name);
  const auto among = [&](std::vector<std::u16string>& names) {
    return std::find(names.begin(), names.end(), name);
  };
  if (among(MutexesOwnedElsewhere) != MutexesOwnedElsewhere.end()) {
    if (!PendingMessages.empty()) return WaitObject0 + 1;
    if (milliseconds == Infinite) throw std::logic_error("waits for ever for " + U8(name));
    TickCount += milliseconds;
    return WaitTimeout;
  }
  const auto abandoned = among(MutexesAbandoned);
  const bool bAbandoned = abandoned != MutexesAbandoned.end();
  if (bAbandoned) MutexesAbandoned.erase(abandoned);
  MutexesOwned.push_back(name);
  return bAbandoned ? WaitAbandoned : WaitObject0;
}

bool TFakePlatform::ReleaseMutex(THandleValue mutex) {
  const auto open = Handles.find(mutex);
  if (open == Handles.end() || open->second.Kind != TOpen::okMutex)
    return Fail(ErrorInvalidHandle), false;
  Log("ReleaseMutex(" + U8(open->second.Key) + ")");
  const auto owned = std::find(MutexesOwned.begin(), MutexesOwned.end(), open->second.Key);
  if (owned == MutexesOwned.end()) return Fail(288), false;  // ERROR_NOT_OWNER
  MutexesOwned.erase(owned);
  return true;
}

std::u16string TFakePlatform::RegistryKey(TRegistryRoot root, const std::u16string& subKey,
                                          const std::u16string& valueName) {
  return (root == rrLocalMachine ? u"HKLM\\" : u"HKCU\\") + AsciiLower(subKey) + u"\\" +
         AsciiLower(valueName);
}

uint32_t TFakePlatform::RegSetKeyValueW(TRegistryRoot root, const std::u16string& subKey,
                                        const std::u16string& valueName,
                                        const std::u16string& text) {
  const std::u16string key = RegistryKey(root, subKey, valueName);
  Log("RegSetKeyValueW(" + U8(key) + ", " + U8(text) + ")");
  if (root == rrLocalMachine && !bMayWriteMachineRegistry) return ErrorAccessDenied;
  Registry[key] = text;
  return ErrorSuccess;
}

uint32_t TFakePlatform::RegDeleteKeyValueW(TRegistryRoot root, const std::u16string& subKey,
                                           const std::u16string& valueName) {
  const std::u16string key = RegistryKey(root, subKey, valueName);
  Log("RegDeleteKeyValueW(" + U8(key) + ")");
  if (root == rrLocalMachine && !bMayWriteMachineRegistry) return ErrorAccessDenied;
  return Registry.erase(key) ? ErrorSuccess : ErrorFileNotFound;
}

bool TFakePlatform::SetDefaultDllDirectories(uint32_t flags) {
  Log("SetDefaultDllDirectories(" + Hex(flags) + ")");
  DefaultDllDirectories = flags;
  return true;
}

int32_t TFakePlatform::OleInitialize() {
  Log("OleInitialize");
  return OleInitializeCount++ == 0 ? 0 : 1;  // S_OK, then S_FALSE when nested
}

void TFakePlatform::OleUninitialize() {
  Log("OleUninitialize");
  // A count back at zero shows that each initialization was paired.
  --OleInitializeCount;
}

int32_t TFakePlatform::SHGetSpecialFolderLocation(int csidl, THandleValue& idList) {
  Log("SHGetSpecialFolderLocation(" + Hex(static_cast<uint32_t>(csidl)) + ")");
  const std::u16string& path = csidl == CsidlDesktopDirectory ? UserDesktop : CommonDesktop;
  // An empty path stands for a desktop folder that cannot be found, which lets a test choose this
  // failure.
  if ((csidl != CsidlDesktopDirectory && csidl != CsidlCommonDesktopDirectory) || path.empty()) {
    idList = NullHandleValue;
    return EFail;
  }
  // Made-up list handles that SHGetPathFromIDListW maps back to the two desktops; the values in
  // both methods must agree.
  idList = csidl == CsidlDesktopDirectory ? 0x7001 : 0x7002;
  return 0;
}

bool TFakePlatform::SHGetPathFromIDListW(THandleValue idList, char16_t* buffer) {
  Log("SHGetPathFromIDListW");
  const std::u16string& path = idList == 0x7001 ? UserDesktop : CommonDesktop;
  if (idList != 0x7001 && idList != 0x7002) return false;
  std::size_t n = std::min<std::size_t>(path.size(), MaxPath - 1);
  std::copy_n(path.data(), n, buffer);
  buffer[n] = 0;
  return true;
}

void TFakePlatform::CoTaskMemFree(THandleValue memory) {
  // There is no memory to free. The logged value lets a test pair the release with the list it got
  // earlier.
  Log("CoTaskMemFree(" + Hex(static_cast<uint32_t>(memory)) + ")");
}

std::unique_ptr<TShellLinkObject> TFakePlatform::CreateShellLink(TShellLinkFailure& failure) {
  Log("CoCreateInstance(CLSID_ShellLink)");
  if (!bShellLinkAvailable) {
    failure = TShellLinkFailure::slCreateInstance;
    return nullptr;
  }
  failure = TShellLinkFailure::slNone;
  // The link keeps a reference to this platform, so it has to be destroyed first.
  return std::make_unique<TFakeShellLink>(*this);
}

bool TFakePlatform::LoadShortcut(const std::u16string& path, TFakeShortcut& out) {
  const TEntry* e = Find(path);
  // A file without a link is no shortcut and fails to load; out is then left unchanged.
  if (e == nullptr || !e->Link) return false;
  out = *e->Link;
  return true;
}

bool TFakePlatform::SaveShortcut(const std::u16string& path, const TFakeShortcut& shortcut) {
  if (FailedAsAsked()) return false;
  if (!ParentExists(path)) return false;
  if (const TEntry* e = Find(path); e != nullptr) {
    // The shell opens the file for writing: a directory, a read-only file or
    // one that another program holds open refuses it.
    if (e->bDirectory || (e->Attributes & FileAttributeReadonly) ||
        !SharingAllows(Key(path), GenericWrite, FileShareRead))
      return false;
  }
  AddShortcut(path, shortcut);
  return true;
}

// --- text and time -----------------------------------------------------------

uint32_t TFakePlatform::GetACP() { return AnsiCodePage; }

bool TFakePlatform::IsDBCSLeadByteEx(uint32_t codePage, uint8_t byte) {
  // CpAcp stands for the code page the test has chosen; other numbers are taken as they are.
  return IsLeadByte(codePage == CpAcp ? AnsiCodePage : codePage, byte);
}

std::u16string TFakePlatform::MultiByteToWideChar(uint32_t codePage, const std::string& text) {
  if (codePage == CpUtf8 || AnsiCodePage == CpUtf8) return FromUtf8(text);
  if (!IsDoubleByteCodePage(AnsiCodePage)) return Cp1252ToUtf16(text);
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (IsLeadByte(AnsiCodePage, b)) {
      char16_t unit = u'\u30FB';  // the system's default for unknown pairs
      if (i + 1 < text.size()) {
        unsigned char t = static_cast<unsigned char>(text[++i]);
        for (const TDbcs& d : DoubleByteCharacters)
          if (d.CodePage == AnsiCodePage && d.Lead == b && d.Trail == t) unit = d.Unit;
      }
      out += unit;
    } else if (AnsiCodePage == 932 && b >= 0xA1 && b <= 0xDF) {
      out += static_cast<char16_t>(0xFF61 + (b - 0xA1));  // half-width katakana
    } else {
      out += static_cast<char16_t>(b);
    }
  }
  return out;
}

std::string TFakePlatform::WideCharToMultiByte(uint32_t codePage, const std::u16string& text) {
  if (codePage == CpUtf8 || AnsiCodePage == CpUtf8) return ToUtf8(text);
  if (!IsDoubleByteCodePage(AnsiCodePage)) return Utf16ToCp1252(text);
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    if (AnsiCodePage == 932 && c >= 0xFF61 && c <= 0xFF9F) {
      out += static_cast<char>(0xA1 + (c - 0xFF61));
      continue;
    }
    const TDbcs* d =
        std::find_if(std::begin(DoubleByteCharacters), std::end(DoubleByteCharacters),
                     [&](const TDbcs& x) { return x.CodePage == AnsiCodePage && x.Unit == c; });
    if (d != std::end(DoubleByteCharacters)) {
      out += static_cast<char>(d->Lead);
      out += static_cast<char>(d->Trail);
    } else {
      out += '?';
    }
  }
  return out;
}

void TFakePlatform::GetLocalTime(TSystemTime& time) { time = LocalTime; }

bool TFakePlatform::QueryPerformanceCounter(int64_t& counter) {
  counter = PerformanceCounter;
  // The result says whether the counter is available; the value is filled in either way and moves
  // only when the test changes it.
  return bHasPerformanceCounter;
}

uint32_t TFakePlatform::GetTickCount() {
  // The step is added before the answer: from 1000 with a step of 10 the first call returns 1010.
  // A loop that polls until a deadline so comes to an end without sleeping, provided the step is
  // not zero.
  TickCount += TickStep;  // time passes while the program asks for it
  return TickCount;
}

// --- the run's own state ----------------------------------------------------

std::u16string TFakePlatform::SHGetFolderPathW(int csidl) {
  Log("SHGetFolderPathW(" + Hex(static_cast<uint32_t>(csidl)) + ")");
  if (csidl == CsidlCommonAppData) return CommonAppData;
  if (csidl == CsidlLocalAppData) return LocalAppData;
  return {};
}

std::u16string TFakePlatform::GetSystemDirectoryW() {
  Log("GetSystemDirectoryW");
  return SystemDirectory;
}

bool TFakePlatform::CreateDirectoryWithSecurityW(const std::u16string& path,
                                                 const std::u16string& sddl) {
  Log("CreateDirectoryWithSecurityW(" + U8(path) + ", " + U8(sddl) + ")");
  TEntry* e = NewDirectory(path);
  if (e != nullptr) e->Security = ParseSddl(sddl);
  return e != nullptr;
}

bool TFakePlatform::GetNamedSecurityInfoW(const std::u16string& path, TObjectSecurity& security) {
  Log("GetNamedSecurityInfoW(" + U8(path) + ")");
  if (Key(path) == Key(SystemDirectory)) {
    security = {TrustedInstallerSid, true, {{0, 0x1F01FF, TrustedInstallerSid}}};
    return true;
  }
  const TEntry* e = Find(path);
  if (e == nullptr) return Fail(ParentExists(path) ? ErrorFileNotFound : ErrorPathNotFound);
  security = e->Security ? *e->Security : TObjectSecurity{UserSid, true, {{0, 0x1F01FF, UserSid}}};
  return true;
}

bool TFakePlatform::GetFileInformationByHandle(THandleValue file, TFileInformation& info) {
  Log("GetFileInformationByHandle");
  auto it = Handles.find(file);
  if (it == Handles.end()) return Fail(ErrorInvalidHandle);
  const TEntry* e = ByHandle(it->second);
  if (e == nullptr) return Fail(ErrorInvalidHandle);
  info = {e->Attributes, e->Links};
  return true;
}

bool TFakePlatform::FlushFileBuffers(THandleValue file) {
  Log("FlushFileBuffers");
  if (FailedAsAsked()) return false;
  if (Handles.find(file) == Handles.end()) return Fail(ErrorInvalidHandle);
  return bFlushFails ? Fail(ErrorDiskFull) : true;
}

bool TFakePlatform::RtlGenRandom(void* buffer, uint32_t size) {
  Log("RtlGenRandom(" + std::to_string(size) + ")");
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(RandomCounter++ * 37 + 11);
  return true;
}

uint64_t TFakePlatform::GetSystemTimeAsFileTime() { return SystemTime; }

std::u16string TFakePlatform::GetFullPathNameW(const std::u16string& path) {
  Log("GetFullPathNameW(" + U8(path) + ")");
  if (path.empty()) return Fail(ErrorInvalidName), std::u16string();
  const bool bAbsolute = path.size() >= 3 && path[1] == u':' && path[2] == u'\\';
  return WithoutDotComponents(bAbsolute ? path : CurrentDirectory + u"\\" + path);
}

std::u16string TFakePlatform::GetCurrentDirectoryW() {
  Log("GetCurrentDirectoryW()");
  return CurrentDirectory;
}

// Relative names keep resolving as before in the fake's store; the
// directory is what GetFullPathNameW and the run see.
bool TFakePlatform::SetCurrentDirectoryW(const std::u16string& path) {
  Log("SetCurrentDirectoryW(" + U8(path) + ")");
  const TEntry* entry = Find(path);
  if (entry == nullptr || !entry->bDirectory) return Fail(ErrorPathNotFound), false;
  CurrentDirectory = path;
  return true;
}

std::u16string TFakePlatform::GetLongPathNameW(const std::u16string& path) {
  Log("GetLongPathNameW(" + U8(path) + ")");
  std::u16string longPath = path;
  for (const auto& [shortName, longName] : ShortNames)
    if (Key(longPath).starts_with(Key(shortName)) &&
        (longPath.size() == shortName.size() || longPath[shortName.size()] == u'\\'))
      longPath = longName + longPath.substr(shortName.size());
  if (Find(longPath) == nullptr && Key(longPath).size() > 3)
    return Fail(ErrorFileNotFound), std::u16string();
  return longPath;
}

// --- Hard links ---------------------------------------------------------

bool TFakePlatform::CreateHardLinkW(const std::u16string& link, const std::u16string& existing) {
  Log("CreateHardLinkW(" + U8(link) + ", " + U8(existing) + ")");
  if (FailedAsAsked()) return false;
  TEntry* source = Find(existing);
  if (source == nullptr)
    return Fail(ParentExists(existing) ? ErrorFileNotFound : ErrorPathNotFound);
  if (source->bDirectory || source->bDeletePending) return Fail(ErrorAccessDenied);
  if (!ParentExists(link)) return Fail(ErrorPathNotFound);
  const std::u16string linkKey = Key(link), drive = Drive(linkKey);
  if (Drive(Key(existing)) != drive) return Fail(ErrorNotSameDevice);
  if (std::any_of(DrivesWithoutLinks.begin(), DrivesWithoutLinks.end(),
                  [&](const std::u16string& d) { return Key(d) == drive; }))
    return Fail(ErrorInvalidFunction);
  if (Find(link) != nullptr) return Fail(ErrorAlreadyExists);
  TEntry name = *source;
  name.Path = link;
  for (auto& [key, entry] : Entries)
    if (entry.Id == name.Id) name.Links = ++entry.Links;
  for (auto& [key, entry] : Entries)
    if (entry.Id == name.Id) entry.Links = name.Links;
  Entries[linkKey] = std::move(name);
  return true;
}

void TFakePlatform::ShareWithLinks(const TEntry& changed) {
  if (changed.Links < 2) return;
  for (auto& [key, entry] : Entries)
    if (entry.Id == changed.Id && &entry != &changed) {
      entry.Content = changed.Content;
      entry.Attributes = changed.Attributes;
    }
}

void TFakePlatform::EraseName(const std::u16string& key) {
  const auto it = Entries.find(key);
  if (it == Entries.end()) return;
  const uint64_t id = it->second.Id;
  const bool bLinked = it->second.Links > 1;
  Entries.erase(it);
  if (bLinked)
    for (auto& [other, entry] : Entries)
      if (entry.Id == id) --entry.Links;
}

}  // namespace velmor::fake
