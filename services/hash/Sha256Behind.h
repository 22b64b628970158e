#pragma once
// SHA-256 summed on a thread of its own, for data that goes by faster than one core sums it
// (a delta decodes at about twice that speed): whoever feeds it only copies each block.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Sha256.h"

namespace kestrune {

class Sha256Behind {
 public:
  // Starts the thread. Throws platform::SystemError when the system has no SHA-256 to give.
  Sha256Behind();
  // Stops the thread, whatever it had still to sum.
  ~Sha256Behind();
  Sha256Behind(const Sha256Behind&) = delete;
  Sha256Behind& operator=(const Sha256Behind&) = delete;

  // Copies the data for the thread; waits while kMostWaiting bytes wait for it.
  void Update(const void* data, std::size_t length);
  // As Sha256::HexDigest, once the thread has summed everything fed. Call once.
  std::string HexDigest();

  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  static constexpr std::size_t kMostWaiting = 4 * kBlock;

 private:
  void Hand(std::vector<std::uint8_t>&& block);
  void Work();

  Sha256 sha256_;
  std::vector<std::uint8_t> filling_;  // the feeder's, until it is full
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::uint8_t>> waiting_;
  std::vector<std::vector<std::uint8_t>> spare_;  // summed blocks, to be filled again
  bool ending_ = false;
  bool summed_ = false;  // everything handed before the end was summed
  std::exception_ptr failure_;
  std::jthread thread_;  // last: it uses the rest
};

// Sha256 in place for data of less than kBehindFrom bytes, where a thread costs more than it
// saves; Sha256Behind for more.
class Sha256OfSize {
 public:
  static constexpr std::uint64_t kBehindFrom = std::uint64_t{8} << 20;
  explicit Sha256OfSize(std::uint64_t size) {
    if (size >= kBehindFrom) {
      behind_.emplace();
    } else {
      inPlace_.emplace();
    }
  }
  void Update(const void* data, std::size_t length) {
    if (inPlace_) inPlace_->Update(data, length);
    if (behind_) behind_->Update(data, length);
  }
  std::string HexDigest() { return inPlace_ ? inPlace_->HexDigest() : behind_->HexDigest(); }

 private:
  std::optional<Sha256> inPlace_;
  std::optional<Sha256Behind> behind_;
};

}  // namespace kestrune
