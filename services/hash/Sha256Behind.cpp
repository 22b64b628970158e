/*
 * Hashes data on a background thread. Update copies bytes into 1 MiB blocks, and Hand queues each
 * full block under the mutex, waiting while four blocks are already queued. Work sums queued
 * blocks outside the lock and keeps them as spares for refilling. HexDigest queues the last
 * partial block, sets ending_ and waits for summed_; a hashing failure is stored and rethrown to
 * the feeder.
 */
#include "hash/Sha256Behind.h"

#include <algorithm>
#include <utility>

#include "Platform.h"

namespace kestrune {

Sha256Behind::Sha256Behind() : thread_([this] { Work(); }) {
  filling_.reserve(kBlock);
}

Sha256Behind::~Sha256Behind() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    // Clearing the queue makes Work leave without summing the rest; the jthread member then joins
    // it.
    waiting_.clear();
  }
  changed_.notify_all();
}

void Sha256Behind::Update(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    const std::size_t take = std::min(length, kBlock - filling_.size());
    filling_.insert(filling_.end(), bytes, bytes + take);
    bytes += take;
    length -= take;
    if (filling_.size() == kBlock) Hand(std::move(filling_));
  }
}

// `block` refers to filling_ itself, so it is moved into the queue before filling_ is given a
// spare or fresh buffer.
void Sha256Behind::Hand(std::vector<std::uint8_t>&& block) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return waiting_.size() * kBlock < kMostWaiting || failure_; });
  if (failure_) std::rethrow_exception(failure_);
  waiting_.push_back(std::move(block));
  if (!spare_.empty()) {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  } else {
    filling_ = {};
    filling_.reserve(kBlock);
  }
  filling_.clear();
  changed_.notify_all();
}

std::string Sha256Behind::HexDigest() {
  if (!filling_.empty()) Hand(std::move(filling_));
  std::unique_lock lock(mutex_);
  ending_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return summed_; });
  if (failure_) std::rethrow_exception(failure_);
  return sha256_.HexDigest();
}

void Sha256Behind::Work() {
  platform::SetCurrentThreadName("sha256");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
    // The queue is empty here only once ending_ is set, so every block handed in before the end
    // has been summed.
    if (waiting_.empty()) break;
    std::vector<std::uint8_t> block = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    try {
      sha256_.Update(block.data(), block.size());
    } catch (...) {
      lock.lock();
      failure_ = std::current_exception();
      break;
    }
    lock.lock();
    spare_.push_back(std::move(block));
    changed_.notify_all();
  }
  summed_ = true;
  changed_.notify_all();
}

}  // namespace kestrune
