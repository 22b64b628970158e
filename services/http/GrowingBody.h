#pragma once
// The body of one DownloadPool job while it arrives, for a reader on another thread that takes it
// in meanwhile (an unpacking that need not wait for the last byte). The pool tells it what the
// job's partial holds: each byte written, each fresh start (the partial dropped and begun again:
// a new generation, whose bytes the reader takes from the first), and the body's arrival at the
// job's path. The job's owner then says whether the arrived body is to be used (Accept) or not
// (Cancel). The reader opens the files only between the pool's moves of them, so that its
// handles never stand in the way of a delete or a rename (Windows refuses both on a file that is
// open).
//
// Any thread; one reader at a time.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kestrune {

class GrowingBody {
 public:
  // Why a read or a wait ends without bytes: the body started over since the reader's
  // generation, or it was cancelled.
  class StartedOver : public std::runtime_error {
   public:
    StartedOver() : std::runtime_error("the download started over") {}
  };
  class Cancelled : public std::runtime_error {
   public:
    Cancelled() : std::runtime_error("the download is not to be used") {}
  };

  // The body of the job whose path is `path` (DownloadJob::path): PartialPath(path) while it
  // arrives, `path` once it arrived.
  explicit GrowingBody(std::string path);
  GrowingBody(const GrowingBody&) = delete;
  GrowingBody& operator=(const GrowingBody&) = delete;

  // The pool's side.
  // Runs `change`, which drops the partial or makes a fresh one, while no reader has a file
  // open; the body starts over, empty.
  void StartOver(const std::function<void()>& change);
  // The partial holds the body's first `size` bytes.
  void Grew(std::int64_t size);
  // Runs `rename`, which makes the partial the job's file, while no reader has a file open;
  // unless it throws, the whole body is at the job's path.
  void Arrive(const std::function<void()>& rename);

  // The owner's side. The arrived body is what the reader's work is for; or nothing that comes
  // is, and no reader opens a file once Cancel returned. The first of the two counts.
  void Accept();
  void Cancel();

  // The job's path.
  const std::string& Path() const { return path_; }

  // The reader's side.
  // The generation now; a reader begins at its byte 0.
  std::uint64_t Generation() const;
  // Reads `count` bytes of generation `generation` from `offset` into `buffer`, waiting until
  // they are there; fewer only at the end of the arrived body. Throws StartedOver, Cancelled,
  // and platform::SystemError when the file cannot be read.
  std::size_t Read(std::uint64_t generation, std::int64_t offset, void* buffer, std::size_t count);
  // Returns once generation `generation` arrived and was accepted; throws StartedOver or
  // Cancelled when it started over or was cancelled first.
  void AwaitAccepted(std::uint64_t generation);
  // The size of the arrived body.
  std::int64_t Size() const;
  // How many bytes the reader had read when the body arrived.
  std::int64_t ReadBeforeArrival() const;

 private:
  // Under `state_`: throws when generation `generation` is not the one to read any more.
  void CheckCurrent(std::uint64_t generation) const;

  const std::string path_;
  // Held while a reader has a file open, and while the pool moves the files.
  std::mutex files_;
  // Guards what follows; lock `files_` first when both are needed.
  mutable std::mutex state_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  std::int64_t size_ = 0;
  bool arrived_ = false;
  bool accepted_ = false;
  bool cancelled_ = false;
  // The reader waits for the body to reach this; the pool wakes it only then.
  std::int64_t wanted_ = 0;
  std::int64_t read_ = 0;  // the end of the reader's last read, in the generation
  std::int64_t readBeforeArrival_ = 0;
};

}  // namespace kestrune
