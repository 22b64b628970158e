/*
 * Makes a delta of a new file against an old one, either as one zstd frame over both whole files
 * or as a series of segments. For the segmented form, IndexOf gathers anchors from the old file
 * and PlanOf feeds the new file through a SegmentPlanner to cut it into segments. SegmentEncoding
 * then encodes those segments on worker threads, each with its own FrameEncoder, while the calling
 * thread writes each segment's head and frame in plan order. Failures from libzstd, the platform
 * and allocation all leave as DeltaError.
 */
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_stableInBuffer: the mapped source is never copied
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "DeltaFormat.h"
#include "DeltaPlan.h"
#include "DeltaReference.h"
#include "Platform.h"
#include "ZstdDelta.h"

namespace kestrune {

namespace {

using Kind = DeltaError::Kind;

struct FreeCCtx {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// Turns a libzstd return code into a DeltaError: an allocation failure becomes OutOfMemory and any
// other libzstd error becomes Corrupt, with `what` and the library's error name as the message.
void Check(std::size_t result, const char* what) {
  if (!ZSTD_isError(result)) return;
  const Kind kind =
      ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation ? Kind::OutOfMemory : Kind::Corrupt;
  throw DeltaError(kind, std::string(what) + ": " + ZSTD_getErrorName(result));
}

// One frame of `source` with `prefix` as its reference, in memory.
class FrameEncoder {
 public:
  // The parameters set here last for every frame the encoder makes, because Encode resets only the
  // session; long-distance matching lets matches reach far back into a large reference.
  explicit FrameEncoder(int level) : cctx_(ZSTD_createCCtx()) {
    if (!cctx_) throw DeltaError(Kind::OutOfMemory, "cannot set up the delta encoder");
    Check(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, level), "level");
    Check(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_enableLongDistanceMatching, 1),
          "long matching");
    Check(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_checksumFlag, 1), "checksum");
    Check(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_contentSizeFlag, 1), "content size");
  }

  std::string Encode(const std::uint8_t* prefix, std::size_t prefixSize, const std::uint8_t* source,
                     std::size_t sourceSize) {
    ZSTD_CCtx* c = cctx_.get();
    // A session reset keeps the constructor's parameters but drops the previous frame's state; the
    // prefix must be given again for each frame, because libzstd uses a referenced prefix for the
    // next frame only.
    Check(ZSTD_CCtx_reset(c, ZSTD_reset_session_only), "reset");
    // The window depends on both the reference size and the source size, so it is set per frame
    // rather than once.
    Check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, DeltaWindowLog(prefixSize, sourceSize)),
          "window");
    Check(ZSTD_CCtx_refPrefix(c, prefix, prefixSize), "reference");
    // ZSTD_compressBound is the worst case for sourceSize bytes, so a single ZSTD_compress2 call
    // always has room; the string is then shrunk to the frame's real size.
    std::string frame(ZSTD_compressBound(sourceSize), '\0');
    const std::size_t size = ZSTD_compress2(c, frame.data(), frame.size(), source, sourceSize);
    Check(size, "encoding");
    frame.resize(size);
    return frame;
  }

 private:
  std::unique_ptr<ZSTD_CCtx, FreeCCtx> cctx_;
};

// Turns a platform write failure into DeltaError Io, so callers see one exception type.
void WriteOut(platform::File& out, const std::string& bytes) {
  try {
    out.Write(bytes.data(), bytes.size());
  } catch (const platform::SystemError& error) {
    throw DeltaError(Kind::Io, std::string("cannot write the delta: ") + error.what());
  }
}

// The old file's anchors, read piece by piece.
AnchorIndex IndexOf(platform::File& old, std::uint64_t size) {
  AnchorIndex index;
  AnchorFinder finder;
  old.ReadMapped(size, [&](const void* data, std::size_t length) {
    finder.Feed(static_cast<const std::uint8_t*>(data), length,
                [&](const Anchor& anchor) { index.Add(anchor); });
  });
  // Seal runs only after the whole old file has been fed, before any anchor is looked up.
  index.Seal();
  return index;
}

std::vector<DeltaSegment> PlanOf(const AnchorIndex& index, std::uint64_t oldSize,
                                 platform::File& source, std::uint64_t newSize,
                                 const DeltaOptions& options) {
  // The planner sees the new file once, in mapped pieces, and Finish yields the segments in file
  // order.
  SegmentPlanner planner(index, oldSize, newSize, options.segmentBytes, options.referenceBytes);
  source.ReadMapped(newSize, [&](const void* data, std::size_t length) {
    planner.Feed(static_cast<const std::uint8_t*>(data), length);
  });
  return planner.Finish();
}

// Encodes the planned segments on a few threads and hands their bytes to the writer in order,
// never more than a few ahead of it: memory stays a few segments whatever the file size.
class SegmentEncoding {
 public:
  SegmentEncoding(platform::File& old, platform::File& source,
                  const std::vector<DeltaSegment>& segments, const DeltaOptions& options)
      : old_(old), source_(source), segments_(segments), options_(options), done_(segments.size()) {
    // Segments lie back to back in the new file, so each one starts at the sum of the lengths
    // before it: lengths of 32 MiB, 32 MiB and 5 MiB start at 0, 32 MiB and 64 MiB.
    offsets_.reserve(segments.size());
    std::uint64_t offset = 0;
    for (const DeltaSegment& segment : segments) {
      offsets_.push_back(offset);
      offset += segment.newLength;
    }
  }

  // Writes every segment to `out`; returns the bytes written, or nullopt past giveUpAbove.
  std::optional<std::uint64_t> WriteTo(platform::File& out) {
    // At least one worker runs even when the options ask for zero threads; otherwise no segment
    // would be encoded and Collect would wait forever.
    const unsigned threads = std::max(1u, options_.threads);
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back([this] { Work(); });
    std::optional<std::uint64_t> written;
    try {
      written = Collect(out);
    } catch (...) {
      // Stop must come before the jthreads are joined on the way out: a worker waiting for room
      // ahead of the writer would otherwise never wake, and the join would block.
      Stop();
      throw;
    }
    Stop();
    return written;
  }

 private:
  // Runs on the calling thread and takes segments strictly in order, whichever worker finishes
  // first. Each frame is moved out and its slot emptied, so only frames not yet written stay in
  // memory.
  std::optional<std::uint64_t> Collect(platform::File& out) {
    std::uint64_t written = 0;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
      std::string frame;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_[i].has_value() || failure_; });
        if (failure_) std::rethrow_exception(failure_);
        frame = std::move(*done_[i]);
        done_[i].reset();
        // Advancing next_written_ and then notifying lets waiting workers claim further segments.
        next_written_ = i + 1;
      }
      changed_.notify_all();
      const std::string head = EncodeSegment(segments_[i]);
      WriteOut(out, head);
      WriteOut(out, frame);
      written += head.size() + frame.size();
      // The bound is checked after each segment is written, so `out` already holds the segments
      // written so far when nullopt is returned.
      if (options_.giveUpAbove != 0 && written > options_.giveUpAbove) return std::nullopt;
    }
    return written;
  }

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

  // Each worker keeps one encoder and one gather buffer for all the segments it takes. Segments
  // are claimed under the lock in increasing order, and the encoding itself runs outside the lock.
  void Work() {
    platform::SetCurrentThreadName("delta encoder");
    try {
      FrameEncoder encoder(options_.level);
      std::vector<std::uint8_t> gathered;
      for (;;) {
        std::size_t i;
        {
          std::unique_lock lock(mutex_);
          // A few ahead of the writer at most.
          changed_.wait(lock, [&] {
            // A worker may claim segment next_ only while it is fewer than twice the thread count
            // past the writer. For example, with two threads and the writer waiting for segment 3,
            // segments up to 6 may be taken.
            return stopped_ || failure_ || next_ >= segments_.size() ||
                   next_ < next_written_ + 2 * std::max(1u, options_.threads);
          });
          if (stopped_ || failure_ || next_ >= segments_.size()) return;
          i = next_++;
        }
        std::string frame = EncodeOne(encoder, gathered, i);
        {
          std::lock_guard lock(mutex_);
          done_[i] = std::move(frame);
        }
        changed_.notify_all();
      }
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        // Only the first failure is kept. Every waiter wakes, workers stop claiming segments, and
        // Collect rethrows the failure on the writer's thread.
        if (!failure_) failure_ = std::current_exception();
      }
      changed_.notify_all();
    }
  }

  std::string EncodeOne(FrameEncoder& encoder, std::vector<std::uint8_t>& gathered, std::size_t i) {
    const DeltaSegment& segment = segments_[i];
    // The piece is a view of just this segment's bytes of the new file, starting at the offset
    // computed in the constructor.
    const platform::FileView piece =
        platform::FileView::Of(source_, offsets_[i], static_cast<std::size_t>(segment.newLength));
    // The same `gathered` vector is passed for every segment this worker encodes.
    const DeltaReference reference(old_, segment, gathered);
    return encoder.Encode(reference.data(), reference.size(), piece.data(), piece.size());
  }

  platform::File& old_;
  platform::File& source_;
  const std::vector<DeltaSegment>& segments_;
  const DeltaOptions& options_;
  std::vector<std::uint64_t> offsets_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // One slot per segment: a worker fills it and the writer empties it.
  std::vector<std::optional<std::string>> done_;
  std::size_t next_ = 0;          // the next segment a worker takes
  std::size_t next_written_ = 0;  // the next segment the writer waits for
  // Set once writing ends, whether normally or by an exception, so that workers return.
  bool stopped_ = false;
  std::exception_ptr failure_;
};

// Small files keep the one-frame form, which launchers of every version apply.
std::optional<std::uint64_t> MakeOneFrame(platform::File& old, platform::File& source,
                                          platform::File& out, const DeltaOptions& options) {
  // Both files are mapped whole; MakeDelta takes this path only when the new file is empty or both
  // files fit within referenceBytes and segmentBytes.
  const platform::FileView reference = platform::FileView::Of(old);
  const platform::FileView whole = platform::FileView::Of(source);
  FrameEncoder encoder(options.level);
  const std::string frame =
      encoder.Encode(reference.data(), reference.size(), whole.data(), whole.size());
  // Here the bound is checked before anything is written, so an abandoned one-frame delta writes
  // nothing to `out`.
  if (options.giveUpAbove != 0 && frame.size() > options.giveUpAbove) return std::nullopt;
  WriteOut(out, frame);
  return frame.size();
}

}  // namespace

std::optional<std::uint64_t> MakeDelta(platform::File& reference, platform::File& source,
                                       platform::File& out, const DeltaOptions& options) {
  // Options a launcher could not apply are refused before any file is read.
  if (options.segmentBytes == 0 || options.segmentBytes > kMaxSegmentBytes ||
      options.referenceBytes > kMaxReferenceBytes) {
    throw DeltaError(Kind::TooLarge, "segments beyond what a launcher takes");
  }
  try {
    const std::uint64_t oldSize = reference.Size();
    const std::uint64_t newSize = source.Size();
    // With the defaults, an old file of 50 MiB and a new one of 20 MiB make one frame, while an
    // old file of 100 MiB leads to segments even for a small new file.
    if (newSize == 0 || (oldSize <= options.referenceBytes && newSize <= options.segmentBytes)) {
      return MakeOneFrame(reference, source, out, options);
    }
    const AnchorIndex index = IndexOf(reference, oldSize);
    const std::vector<DeltaSegment> segments = PlanOf(index, oldSize, source, newSize, options);
    return SegmentEncoding(reference, source, segments, options).WriteTo(out);
  } catch (const platform::SystemError& error) {
    throw DeltaError(Kind::Io, std::string("cannot make the delta: ") + error.what());
  } catch (const std::bad_alloc&) {
    throw DeltaError(Kind::OutOfMemory, "out of memory making the delta");
  }
}

}  // namespace kestrune
