#include "services/archive/archive_extraction.h"

#include <new>
#include <optional>
#include <utility>

#include "platform/errors.h"
#include "platform/fresh_name.h"
#include "platform/handles.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "services/archive/zip_reader.h"

namespace velmor {

namespace {

[[noreturn]] void Fail(const std::u16string& what, const std::u16string& path, uint32_t error) {
  throw TRunError(TErrorKind::ekArchive,
                  what + u" " + Quoted(path) + u" (error " + ToDecimal(error) + u")");
}

// The archive file, open with read sharing only: nobody writes to it while
// it is read.
class TArchiveFile : public TByteSource {
 public:
  explicit TArchiveFile(const std::u16string& path)
      : File(Platform().CreateFileW(path, GenericRead, FileShareRead, OpenExisting,
                                    FileAttributeNormal)) {
    if (!File) Fail(u"cannot open the archive", path, Platform().GetLastError());
    int64_t size = 0;
    if (!Platform().GetFileSizeEx(File.Get(), size))
      Fail(u"cannot read the archive", path, Platform().GetLastError());
    Length = static_cast<uint64_t>(size);
  }

  uint64_t Size() override { return Length; }

  std::size_t ReadAt(uint64_t offset, uint8_t* buffer, std::size_t count) override {
    // Reads mostly follow each other: seek only when they do not.
    if (offset != Position) {
      if (!Platform().SetFilePointerEx(File.Get(), static_cast<int64_t>(offset), FileBegin))
        return 0;
      Position = offset;
    }
    uint32_t read = 0;
    const uint32_t piece = count < 0x40000000u ? static_cast<uint32_t>(count) : 0x40000000u;
    if (!Platform().ReadFile(File.Get(), buffer, piece, read)) return 0;
    Position += read;
    return read;
  }

 private:
  TFileHandle File;
  uint64_t Length = 0;
  uint64_t Position = 0;
};

// Entries land at destination + "\" + their path; with an empty destination
// they land relative to the current directory.
class TDirectorySink : public TEntrySink {
 public:
  TDirectorySink(const std::u16string& destination, std::size_t& files,
                 const TExtractionProgress& progress, uint64_t total, TExtractionObserver* observer)
      : Files(files),
        Progress(progress),
        Total(total),
        Observer(observer),
        Prefix(destination.empty() || destination.back() == u'\\' ? destination
                                                                  : destination + u"\\") {}

  void MakeDirectory(const std::u16string& path) override {
    const std::u16string full = Prefix + path;
    if (Observer) Observer->BeforeCreateDirectory(full);
    if (Platform().CreateDirectoryW(full)) return;
    const uint32_t error = Platform().GetLastError();
    const uint32_t attributes = Platform().GetFileAttributesW(full);
    if (attributes == InvalidFileAttributes || !(attributes & FileAttributeDirectory))
      Fail(u"cannot create the directory", full, error);
  }

  // A new file is written under its own name. One that replaces a file is
  // written beside it and takes its place only once complete and checked:
  // an entry that fails leaves the old file as it was.
  void CreateFile(const std::u16string& path) override {
    Target = Prefix + path;
    Written = Target;
    // With an observer every file is written beside its name: a run cut
    // off before the move leaves only what the next run writes over.
    if (!Observer)
      File.Reset(Platform().CreateFileW(Target, GenericWrite, 0, CreateNew, FileAttributeNormal));
    if (Observer || (!File && Platform().GetLastError() == ErrorFileExists)) {
      // One name, so that a run cut off here leaves nothing the next run
      // of the same archive does not take away.
      Written = Target + u".uZIP";
      File.Reset(
          Platform().CreateFileW(Written, GenericWrite, 0, CreateAlways, FileAttributeNormal));
    }
    if (!File) {
      const uint32_t error = Platform().GetLastError();
      Written.clear();
      Fail(u"cannot create the file", Target, error);
    }
  }

  // A write may take fewer bytes than it was given, as Wine's does when the
  // volume fills up: the rest goes again, so that the write that fails gives
  // the system's reason. One that takes nothing without failing is out of
  // space too.
  void Write(const uint8_t* data, std::size_t size) override {
    const std::size_t whole = size;
    while (size > 0) {
      uint32_t written = 0;
      if (!Platform().WriteFile(File.Get(), data, static_cast<uint32_t>(size), written))
        Fail(u"cannot write the file", Target, Platform().GetLastError());
      if (written == 0 || written > size) Fail(u"cannot write the file", Target, ErrorDiskFull);
      data += written;
      size -= written;
    }
    BytesWritten += whole;
    if (Progress) Progress(BytesWritten, Total);
  }

  // The file written beside its name stays Written until it is in place:
  // whatever the observer throws meanwhile, DiscardFile removes it.
  void CloseFile() override {
    File.Reset();
    const uint32_t error = Written == Target ? ErrorSuccess : MoveOverTarget(Written);
    if (error != ErrorSuccess) {
      DiscardFile();
      Fail(u"cannot replace the file", Target, error);
    }
    Written.clear();
    ++Files;
  }

  void DiscardFile() override {
    if (Written.empty()) return;
    File.Reset();
    RemoveFreshFile(std::exchange(Written, std::u16string()));
  }

 private:
  // The move's error, or ErrorSuccess. The observer may take the old file
  // away first, or refuse the replacement. Windows moves nothing over a
  // read-only file: its mark goes first, and comes back when the move fails
  // all the same.
  uint32_t MoveOverTarget(const std::u16string& written) {
    if (Observer) {
      const uint32_t refused = Observer->BeforeReplace(Target);
      if (refused != ErrorSuccess) return refused;
    }
    if (Platform().MoveFileExW(written, Target, MovefileReplaceExisting)) return ErrorSuccess;
    const uint32_t error = Platform().GetLastError();
    const uint32_t attributes = Platform().GetFileAttributesW(Target);
    if (error != ErrorAccessDenied || attributes == InvalidFileAttributes ||
        !(attributes & FileAttributeReadonly))
      return error;
    const uint32_t unmarked = attributes & ~FileAttributeReadonly;
    Platform().SetFileAttributesW(Target, unmarked == 0 ? FileAttributeNormal : unmarked);
    if (Platform().MoveFileExW(written, Target, MovefileReplaceExisting)) return ErrorSuccess;
    const uint32_t again = Platform().GetLastError();
    Platform().SetFileAttributesW(Target, attributes);
    return again;
  }

  std::size_t& Files;  // counts the files written
  const TExtractionProgress& Progress;
  uint64_t Total = 0, BytesWritten = 0;
  TExtractionObserver* Observer;  // may be none
  std::u16string Prefix;
  std::u16string Target, Written;  // the entry's path, and the file being written (none: empty)
  TFileHandle File;
};

// The validity test: a second, independent open that looks for the end of
// central directory record. Failing it is no error, only a false result.
bool HasEndRecord(const std::u16string& archivePath) {
  try {
    TArchiveFile file(archivePath);
    return FindEndRecord(file).has_value();
  } catch (const TRunError&) {
    return false;
  }
}

// Modal, one OK button, no icon; centred, since it has no owner. The caption
// is this program's file name up to its first dot.
void ShowExtractionError(const std::u16string& message) {
  const std::u16string name = ExtractFileName(Platform().GetModuleFileNameW());
  Platform().MessageBoxW(0, u"Error during extraction: " + message, name.substr(0, name.find(u'.')),
                         MbOk | MbTaskModal);
}

}  // namespace

bool ExtractZipArchive(const std::u16string& archivePath, const std::u16string& destination,
                       TExtractionOutcome* outcome, const TExtractionProgress& progress,
                       TExtractionObserver* observer) {
  bool bResult = false;
  std::size_t files = 0;
  std::optional<std::u16string> failure;  // every error ends here, whatever its type
  try {
    TNameDecoder decoder{Platform().GetACP(), [](uint32_t codePage, const std::string& bytes) {
                           return Platform().MultiByteToWideChar(codePage, bytes);
                         }};
    TArchiveFile archive(archivePath);
    TZipReader reader(archive, std::move(decoder));
    if (!HasEndRecord(archivePath)) return false;
    TDirectorySink sink(destination, files, progress, reader.TotalSize(), observer);
    reader.ExtractAll(sink);
    bResult = true;
  } catch (const TRunError& error) {
    failure = error.Message();
  } catch (const std::bad_alloc&) {
    failure = u"Out of memory.";
  } catch (const std::exception& error) {
    failure = FromUtf8(error.what());
  }
  if (failure) {
    ShowExtractionError(*failure);
    if (outcome) outcome->Message = *failure;
  }
  if (outcome) outcome->Files = files;
  return bResult;
}

}  // namespace velmor
