/*
 * Maps a byte range of an open File read-only into memory. data_ and size_ expose exactly the
 * range asked for, while base_ and mapped_ keep the page-aligned mapping that munmap needs.
 * Release clears all four, so a second call does nothing.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "Platform.h"

namespace platform {

namespace {

[[noreturn]] void ThrowErrno(int code) {
  throw SystemError(std::strerror(code), code, std::strerror(code));
}

}  // namespace

FileView FileView::Of(File& file) {
  const std::uint64_t size = file.Size();
  // On a platform with a 32-bit size_t, a larger file cannot be mapped whole.
  if (size > std::numeric_limits<std::size_t>::max()) ThrowErrno(EFBIG);
  return Of(file, 0, static_cast<std::size_t>(size));
}

FileView FileView::Of(File& file, std::uint64_t offset, std::size_t length) {
  FileView view;
  // mmap rejects a zero length, so an empty range gets an empty view without mapping.
  if (length == 0) return view;
  const std::uint64_t size = file.Size();
  // Comparing against size - offset avoids the overflow that offset + length could hit.
  if (offset > size || length > size - offset) ThrowErrno(EINVAL);
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages and offset 10000, start is 8192 and lead is 1808. The mapping covers 1808
  // + length bytes, and data_ begins 1808 bytes into it.
  const std::uint64_t start = offset - offset % page;
  const auto lead = static_cast<std::size_t>(offset - start);
  void* map =
      ::mmap(nullptr, lead + length, PROT_READ, MAP_SHARED, file.fd_, static_cast<off_t>(start));
  if (map == MAP_FAILED) ThrowErrno(errno);
  view.base_ = map;
  view.mapped_ = lead + length;
  view.data_ = static_cast<const std::uint8_t*>(map) + lead;
  view.size_ = length;
  return view;
}

void FileView::Release() noexcept {
  if (base_ != nullptr) ::munmap(const_cast<void*>(base_), mapped_);
  base_ = nullptr;
  mapped_ = 0;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace platform
