/*
 * Opens and inspects entries below a folder held as a path, one name at a time, refusing reparse
 * points so links are never followed. Open and OpenFolder yield a Folder only for a directory.
 * Examine classifies an entry without throwing. OpenRead gives a File whose handle Stamp and
 * ReadMapped then use.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <functional>
#include <string>

#include "Handles.h"
#include "Platform.h"
#include "Utf16.h"
#include "Win32Error.h"

// Windows resolves names below an open folder handle only through NtCreateFile; until that is
// wanted a Folder keeps its path and each name is joined to it. Links are refused by their
// reparse-point mark, which FILE_FLAG_OPEN_REPARSE_POINT lets the calls see rather than follow.

namespace platform {

namespace {

// Admits a single path component only, so a joined path stays directly below the folder.
void CheckOneComponent(const std::string& name) {
  if (name.empty() || name.find_first_of("\\/") != std::string::npos) {
    ThrowError(ERROR_INVALID_NAME);
  }
}

// 100-nanosecond ticks since 1601 as nanoseconds since 1970.
std::int64_t UnixNanoseconds(FILETIME time) {
  const std::int64_t ticks =
      (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // 116444736000000000 is the tick count from 1601 to 1970: a FILETIME of exactly that value gives
  // 0.
  return (ticks - 116444736000000000LL) * 100;
}

FileStamp StampOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileStamp stamp;
  stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.modified = UnixNanoseconds(info.ftLastWriteTime);
  stamp.device = info.dwVolumeSerialNumber;
  // Volume serial and file index together tell whether two stamps describe the same file.
  stamp.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return stamp;
}

}  // namespace

FileStamp File::Stamp() {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_, &info)) ThrowLastError();
  return StampOf(info);
}

bool File::ReadMapped(std::uint64_t size,
                      const std::function<void(const void*, std::size_t)>& consume) {
  // The file was opened without sharing: nothing can cut it while it is mapped.
  constexpr std::uint64_t kPiece = std::uint64_t{16} << 20;
  // A zero-length file cannot be mapped, so it counts as read with nothing consumed.
  if (size == 0) return true;
  const UniqueHandle mapping(CreateFileMappingW(handle_, nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping) return false;
  for (std::uint64_t offset = 0; offset < size; offset += kPiece) {
    // For a size of 40 MiB, views of 16, 16 and 8 MiB reach consume in order. Offsets are
    // multiples of 16 MiB, which keeps them on the allocation granularity MapViewOfFile needs.
    const auto length = static_cast<SIZE_T>(size - offset < kPiece ? size - offset : kPiece);
    const MappedView view(MapViewOfFile(mapping.get(), FILE_MAP_READ,
                                        static_cast<DWORD>(offset >> 32),
                                        static_cast<DWORD>(offset & 0xFFFFFFFFu), length));
    if (!view) {
      // Failing before anything was consumed returns false and leaves the caller free to read
      // another way. A later failure throws, since consume has already seen part of the file.
      if (offset == 0) return false;
      ThrowLastError();
    }
    // The view is unmapped when this iteration ends, so consume must not keep the pointer.
    consume(view.get(), length);
  }
  return true;
}

Folder Folder::Open(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) ThrowLastError();
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) ThrowError(ERROR_DIRECTORY);
  Folder folder;
  folder.path_ = path;
  return folder;
}

Folder Folder::OpenFolder(const std::string& name) const {
  CheckOneComponent(name);
  const std::string path = path_ + "\\" + name;
  const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) ThrowLastError();
  // Tested before the directory bit: a junction carries both and is refused as a link.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ThrowError(ERROR_CANT_ACCESS_FILE);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) ThrowError(ERROR_DIRECTORY);
  Folder folder;
  folder.path_ = path;
  return folder;
}

FolderEntry Folder::Examine(const std::string& name) const {
  FolderEntry entry;
  // Unlike CheckOneComponent this never throws: a bad name yields the default entry.
  if (name.empty() || name.find_first_of("\\/") != std::string::npos) return entry;
  std::wstring wide;
  try {
    wide = WidePath(path_ + "\\" + name);
  } catch (const SystemError&) {
    return entry;
  }
  // Attributes only, shared with everyone: examining never conflicts with another program.
  const UniqueHandle h(CreateFileW(
      wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!h || !GetFileInformationByHandle(h.get(), &info)) return entry;
  // Reparse is tested first, so a directory junction is reported as Link.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    entry.kind = FolderEntry::Kind::Link;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    entry.kind = FolderEntry::Kind::Directory;
  } else {
    entry.kind = FolderEntry::Kind::File;
    // Read-only flag and stamp are filled only for plain files; links and folders keep the
    // defaults.
    entry.readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    entry.stamp = StampOf(info);
  }
  return entry;
}

File Folder::OpenRead(const std::string& name, File::Share share) const {
  CheckOneComponent(name);
  // With Share::None no other opener may read or write while this File is open, which ReadMapped
  // relies on.
  HANDLE h =
      CreateFileW(WidePath(path_ + "\\" + name).c_str(), GENERIC_READ,
                  share == File::Share::None ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) ThrowLastError();
  File file;
  file.handle_ = h;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) ThrowLastError();
  // The handle was opened on a link itself rather than its target, so links are caught here.
  // Directories are refused as well.
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    ThrowError(ERROR_ACCESS_DENIED);
  }
  return file;
}

Folder::Folder(Folder&& other) noexcept : path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  path_ = std::move(other.path_);
  return *this;
}

Folder::~Folder() = default;

}  // namespace platform
