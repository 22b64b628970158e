/*
 * Wraps POSIX file descriptors in a File that owns one descriptor in fd_, with -1 meaning none,
 * and adds helpers that act on paths rather than descriptors. Factory methods open through one of
 * two helpers: one plain, and one that refuses links and anything but a regular file. Every
 * failing call becomes a SystemError built from errno. Moving a File hands its descriptor over and
 * leaves the source at -1, so only one object ever closes it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <memory>

#include "Open.h"
#include "Platform.h"

namespace platform {

namespace {

// errno is read once, before strerror or the string can change it. Callers that find a failure
// themselves set errno just before calling this.
[[noreturn]] void ThrowLast() {
  const int code = errno;
  std::string text = std::strerror(code);
  throw SystemError(text, code, text);
}

int OpenOrThrow(const std::string& path, int flags) {
  const int fd = OpenDescriptor(path.c_str(), flags, 0666);
  if (fd < 0) ThrowLast();
  // open() succeeds on directories for reading; a directory is not a file.
  struct stat st;
  // A failing fstat is not an error here; only a directory that is seen is refused.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    ThrowLast();
  }
  return fd;
}

// Opens `path` with `flags`, never through a link at it, and only a regular file; without
// blocking on a FIFO or device found there. Returns the descriptor, or throws (closing it).
int OpenPlain(const std::string& path, int flags) {
  // O_NONBLOCK keeps open from waiting for a writer on a FIFO. It is cleared below once the
  // descriptor is known to be a regular file, so later reads and writes block normally.
  const int fd = OpenDescriptor(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) ThrowLast();
  struct stat st {};
  // The first failure's code is kept, because the close below may overwrite errno.
  int code = 0;
  if (::fstat(fd, &st) != 0) {
    code = errno;
  } else if (!S_ISREG(st.st_mode)) {
    // A FIFO, socket or device at path ends here.
    code = EINVAL;
  } else if (const int fileFlags = ::fcntl(fd, F_GETFL);
             fileFlags < 0 || ::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK) != 0) {
    code = errno;
  }
  if (code != 0) {
    ::close(fd);
    errno = code;
    ThrowLast();
  }
  return fd;
}

}  // namespace

File File::OpenRead(const std::string& path, Share) {
  File file;
  file.fd_ = OpenOrThrow(path, O_RDONLY);
  return file;
}

File File::Create(const std::string& path) {
  File file;
  file.fd_ = OpenOrThrow(path, O_RDWR | O_CREAT | O_TRUNC);
  return file;
}

File File::CreateNew(const std::string& path) {
  File file;
  // O_EXCL also refuses a link at path, dangling or not.
  file.fd_ = OpenOrThrow(path, O_RDWR | O_CREAT | O_EXCL);
  return file;
}

File File::OpenPlainForWrite(const std::string& path) {
  File file;
  file.fd_ = OpenPlain(path, O_RDWR);
  struct stat st;
  if (::fstat(file.fd_, &st) != 0) ThrowLast();
  // A second hard link, or none (a file already unlinked), is refused. The File already owns the
  // descriptor, so its destructor closes it when this throws.
  if (st.st_nlink != 1) {
    errno = EMLINK;
    ThrowLast();
  }
  return file;
}

File File::OpenForAppend(const std::string& path) {
  File file;
  file.fd_ = OpenPlain(path, O_WRONLY | O_CREAT | O_APPEND);
  return file;
}

File::File(File&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  // Without this check, a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

bool File::isOpen() const noexcept {
  return fd_ >= 0;
}

std::size_t File::Read(void* buffer, std::size_t count) {
  for (;;) {
    // A short count is returned as is, and 0 means end of file. Only EINTR is retried.
    const ssize_t n = ::read(fd_, buffer, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) ThrowLast();
  }
}

void File::Write(const void* buffer, std::size_t count) {
  auto* bytes = static_cast<const unsigned char*>(buffer);
  while (count > 0) {
    // write may take fewer bytes than asked. With 10 bytes asked and 4 written, the next pass
    // writes the other 6 from bytes + 4.
    const ssize_t n = ::write(fd_, bytes, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowLast();
    }
    // Zero progress would loop forever, so it is reported as a full disk.
    if (n == 0) {
      errno = ENOSPC;
      ThrowLast();
    }
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
}

std::uint64_t File::Size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) ThrowLast();
  return static_cast<std::uint64_t>(st.st_size);
}

void File::Seek(std::uint64_t position) {
  if (::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) ThrowLast();
}

void File::Flush() {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) ThrowLast();
  }
}

void File::Close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  // fd_ is already -1, so a failed close is never retried on this object. EINTR is not reported.
  if (::close(fd) != 0 && errno != EINTR) ThrowLast();
}

std::string NativePath(std::string path) {
  for (char& c : path) {
    // For example, a\b.txt becomes a/b.txt.
    if (c == '\\') c = '/';
  }
  return path;
}

bool RemoveFile(const std::string& path) noexcept {
  return ::unlink(path.c_str()) == 0;
}

void ReplaceFile(const std::string& from, const std::string& to) {
  struct stat st;
  // The incoming file takes the permission bits of the regular file it replaces. A failed chmod is
  // ignored, and the rename still goes ahead.
  if (::stat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ::chmod(from.c_str(), st.st_mode & 07777);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) ThrowLast();
}

bool RemoveFolder(const std::string& path) noexcept {
  return ::rmdir(path.c_str()) == 0;
}

std::vector<std::string> FolderNames(const std::string& path) {
  // closedir runs on every exit, including the throw from push_back; "." and ".." are dropped.
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(path.c_str()), ::closedir);
  if (!folder) ThrowLast();
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

void CopyPermissions(const std::string& from, const std::string& to) noexcept {
  struct stat st;
  if (::stat(from.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    ::chmod(to.c_str(), st.st_mode & 07777);
}

DiskSpace SpaceOf(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) ThrowLast();
  // Available counts only blocks free to unprivileged users. Both counts are in fragments: 1000 of
  // 4096 bytes gives 4096000.
  return {static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize,
          static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize};
}

PathKind GetPathKind(const std::string& path) {
  struct stat st;
  // Like GetFileAttributesW, anything that cannot be examined (a dangling
  // link, a folder we may not search) is reported as missing.
  if (::stat(path.c_str(), &st) != 0) return PathKind::Missing;
  // Links are followed, and anything that is not a directory, a FIFO included, counts as File.
  return S_ISDIR(st.st_mode) ? PathKind::Directory : PathKind::File;
}

bool IsReadOnly(const std::string& path) {
  struct stat st;
  // Only the owner's write bit decides, and a folder is never read-only.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
}

void ClearReadOnly(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) ThrowLast();
  // Only S_IWUSR is added and the other bits stay, so 0444 becomes 0644.
  if ((st.st_mode & S_IWUSR) != 0) return;
  if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) ThrowLast();
}

bool IsLinkOrReparsePoint(const std::string& path) {
  struct stat st;
  // lstat examines the link itself, not its target.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool CreateFolder(const std::string& path) noexcept {
  // The process umask trims 0777.
  return ::mkdir(path.c_str(), 0777) == 0;
}

void CheckReplaceable(const std::string& path) {
  struct stat st;
  // Only a directory is refused; any other kind passes.
  if (::stat(path.c_str(), &st) != 0) return;  // missing: a new file will do
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    ThrowLast();
  }
}

}  // namespace platform
