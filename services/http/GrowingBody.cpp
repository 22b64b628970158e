#include "http/GrowingBody.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "Platform.h"
#include "http/DownloadPool.h"

namespace kestrune {

GrowingBody::GrowingBody(std::string path) : path_(std::move(path)) {}

void GrowingBody::StartOver(const std::function<void()>& change) {
  std::lock_guard files(files_);
  {
    // First: should `change` fail part-way, the old partial may be gone all the same.
    std::lock_guard lock(state_);
    ++generation_;
    size_ = 0;
    read_ = 0;
    arrived_ = false;
  }
  changed_.notify_all();
  change();
}

void GrowingBody::Grew(std::int64_t size) {
  bool enough = false;
  {
    std::lock_guard lock(state_);
    size_ = size;
    enough = size_ >= wanted_;
  }
  // Most pieces are small: the reader wakes only once there is as much as it waits for.
  if (enough) changed_.notify_all();
}

void GrowingBody::Arrive(const std::function<void()>& rename) {
  std::lock_guard files(files_);
  rename();
  {
    std::lock_guard lock(state_);
    arrived_ = true;
    readBeforeArrival_ = read_;
  }
  changed_.notify_all();
}

void GrowingBody::AwaitAccepted(std::uint64_t generation) {
  std::unique_lock lock(state_);
  // The bytes that go on arriving are no reason to wake.
  wanted_ = std::numeric_limits<std::int64_t>::max();
  changed_.wait(lock, [&] { return cancelled_ || generation_ != generation || accepted_; });
  CheckCurrent(generation);
}

void GrowingBody::Accept() {
  {
    std::lock_guard lock(state_);
    if (!cancelled_ && arrived_) accepted_ = true;
  }
  changed_.notify_all();
}

void GrowingBody::Cancel() {
  // Taken first, so that no read is under way once this returns.
  std::lock_guard files(files_);
  {
    std::lock_guard lock(state_);
    if (!accepted_) cancelled_ = true;
  }
  changed_.notify_all();
}

std::uint64_t GrowingBody::Generation() const {
  std::lock_guard lock(state_);
  return generation_;
}

std::int64_t GrowingBody::Size() const {
  std::lock_guard lock(state_);
  return size_;
}

std::int64_t GrowingBody::ReadBeforeArrival() const {
  std::lock_guard lock(state_);
  return readBeforeArrival_;
}

void GrowingBody::CheckCurrent(std::uint64_t generation) const {
  if (cancelled_) throw Cancelled();
  if (generation != generation_) throw StartedOver();
}

std::size_t GrowingBody::Read(std::uint64_t generation, std::int64_t offset, void* buffer,
                              std::size_t count) {
  std::size_t wanted = 0;
  {
    std::unique_lock lock(state_);
    wanted_ = offset + static_cast<std::int64_t>(count);
    changed_.wait(lock, [&] {
      return cancelled_ || generation_ != generation || arrived_ || size_ >= wanted_;
    });
    CheckCurrent(generation);
    if (size_ > offset) wanted = std::min(count, static_cast<std::size_t>(size_ - offset));
  }
  if (wanted == 0) return 0;
  std::lock_guard files(files_);
  std::string path;
  {
    std::lock_guard lock(state_);
    // The body may have started over, or been cancelled, while no lock was held.
    CheckCurrent(generation);
    path = arrived_ ? path_ : PartialPath(path_);
  }
  platform::File file = platform::File::OpenRead(path, platform::File::Share::ReadWrite);
  file.Seek(static_cast<std::uint64_t>(offset));
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  for (std::size_t got = 0; got < wanted;) {
    const std::size_t n = file.Read(bytes + got, wanted - got);
    if (n == 0) throw platform::SystemError(path, 0, "the file is shorter than what was written");
    got += n;
  }
  std::lock_guard lock(state_);
  read_ = offset + static_cast<std::int64_t>(wanted);
  return wanted;
}

}  // namespace kestrune
