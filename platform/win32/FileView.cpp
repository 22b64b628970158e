/*
 * Maps a byte range of an open File read-only into memory as a FileView, which Release unmaps. Of
 * rounds the start down to the system's allocation granularity, maps from there, and sets data_
 * past the extra lead bytes so callers see exactly the range asked for.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <limits>

#include "Handles.h"
#include "Platform.h"
#include "Win32Error.h"

namespace platform {

FileView FileView::Of(File& file) {
  const std::uint64_t size = file.Size();
  if (size > std::numeric_limits<SIZE_T>::max()) ThrowError(ERROR_FILE_TOO_LARGE);
  return Of(file, 0, static_cast<std::size_t>(size));
}

FileView FileView::Of(File& file, std::uint64_t offset, std::size_t length) {
  FileView view;
  if (length == 0) return view;
  const std::uint64_t size = file.Size();
  // Compared as length > size - offset so that offset + length cannot overflow.
  if (offset > size || length > size - offset) ThrowError(ERROR_INVALID_PARAMETER);
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  // With a granularity of 65536, offset 70000 maps from 65536 with a lead of 4464, and data_
  // points 4464 bytes into the view.
  const std::uint64_t start = offset - offset % system.dwAllocationGranularity;
  const auto lead = static_cast<std::size_t>(offset - start);
  // Closed on return: the view keeps the mapping object alive by itself.
  const UniqueHandle mapping(
      CreateFileMappingW(file.handle_, nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (!mapping) ThrowLastError();
  MappedView map(MapViewOfFile(mapping.get(), FILE_MAP_READ, static_cast<DWORD>(start >> 32),
                               static_cast<DWORD>(start & 0xFFFFFFFFu),
                               static_cast<SIZE_T>(lead + length)));
  if (!map) ThrowLastError();
  view.base_ = map.release();
  view.mapped_ = lead + length;
  view.data_ = static_cast<const std::uint8_t*>(view.base_) + lead;
  view.size_ = length;
  return view;
}

void FileView::Release() noexcept {
  if (base_ != nullptr) UnmapViewOfFile(base_);
  base_ = nullptr;
  mapped_ = 0;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace platform
