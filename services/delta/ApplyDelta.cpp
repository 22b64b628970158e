/*
 * Applies a delta to an old file: the delta is read through a look-ahead buffer and decoded frame
 * by frame against prefixes taken from the old file. The decoded bytes pass the caller's checks
 * and go to a temporary file, which replaces the target only when every step succeeded. Decode
 * reads the first four bytes to choose between one frame over the whole old file and a run of
 * segments, each a skippable announcement followed by its own frame. One DeltaInput, Output and
 * FrameDecoder serve every frame of a delta. System and allocation failures become DeltaErrors,
 * the temporary file is removed on failure, and the delta file is removed either way.
 */
#define ZSTD_STATIC_LINKING_ONLY  // the frame header and the window bounds
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "DeltaFormat.h"
#include "DeltaReference.h"
#include "Platform.h"
#include "ZstdDelta.h"

namespace kestrune {

namespace {

using Kind = DeltaError::Kind;

std::string Quoted(const std::string& path) {
  return "\"" + path + "\"";
}

struct FreeDCtx {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Turns a zstd result into a DeltaError only when it is an error code: allocation failures become
// OutOfMemory, a window beyond the decoder's windowLogMax becomes TooLarge, and every other code
// counts as a corrupt delta.
void Check(std::size_t result, const std::string& path) {
  if (!ZSTD_isError(result)) return;
  Kind kind = Kind::Corrupt;
  switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_memory_allocation:
      kind = Kind::OutOfMemory;
      break;
    case ZSTD_error_frameParameter_windowTooLarge:
      kind = Kind::TooLarge;
      break;
    default:
      break;
  }
  throw DeltaError(kind, "the delta for " + Quoted(path) + " fails: " + ZSTD_getErrorName(result));
}

// The delta file read through one buffer, with a look at what comes next: never more than a
// segment's announcement or a frame's header, both far below the buffer's size.
class DeltaInput {
 public:
  // The static_assert bounds the largest look-ahead, a skippable header plus a frame header, by
  // zstd's block size.
  explicit DeltaInput(platform::File& file) : file_(file), buffer_(ZSTD_DStreamInSize()) {
    static_assert(kSkippableHeaderBytes + ZSTD_FRAMEHEADERSIZE_MAX <= ZSTD_BLOCKSIZE_MAX);
  }

  // At least `count` bytes buffered (fewer only at the file's end); returns how many are.
  std::size_t Want(std::size_t count) {
    // Enough is already buffered, so nothing is read or moved.
    if (end_ - begin_ >= count) return end_ - begin_;
    // Slides the unread bytes to the front so the whole buffer is free for reading more.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    // Checked only after compacting; a request the buffer could never hold is a logic error, not
    // bad data.
    if (count > buffer_.size()) throw std::logic_error("a look ahead beyond the input buffer");
    // Loops because Read may return fewer bytes than asked; a zero read counts as the file's end
    // and leaves fewer than count buffered.
    while (end_ < count) {
      const std::size_t n = file_.Read(buffer_.data() + end_, buffer_.size() - end_);
      if (n == 0) break;
      end_ += n;
    }
    return end_;
  }
  const std::uint8_t* data() const { return buffer_.data() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  // Must not pass size(); callers skip only bytes they saw buffered or that zstd consumed.
  void Skip(std::size_t count) { begin_ += count; }
  // Refills through Want, so it reads from the file when nothing is buffered.
  bool AtEnd() { return Want(1) == 0; }

 private:
  platform::File& file_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Where decoded bytes go: the checks, then the temporary file.
class Output {
 public:
  // Keeps references to out, checks and path, so all three must outlive the Output, as they do in
  // Decode.
  Output(platform::File& out, const UnpackChecks& checks, const std::string& path)
      : out_(out), checks_(checks), path_(path) {}

  // Fails before decoding when a frame announces more than the caller expects.
  void Announce(std::uint64_t size) const {
    // Adds the total so far, so frames announced one after another add up: with maxSize 100 and 60
    // bytes written, a frame announcing 50 fails here.
    if (checks_.maxSize && total_ + size > *checks_.maxSize) {
      throw DeltaError(Kind::Oversized, "the delta for " + Quoted(path_) +
                                            " announces more than the expected bytes");
    }
  }

  void Take(const std::uint8_t* data, std::size_t size) {
    total_ += size;
    // Checked after adding but before observing or writing, so no byte past maxSize reaches the
    // observer or the file.
    if (checks_.maxSize && total_ > *checks_.maxSize) {
      throw DeltaError(Kind::Oversized, "the delta for " + Quoted(path_) +
                                            " gives more than the expected " +
                                            std::to_string(*checks_.maxSize) + " bytes");
    }
    // The observer sees each chunk before it is written, in output order.
    if (checks_.observe) checks_.observe(data, size);
    out_.Write(data, size);
  }
  std::uint64_t total() const { return total_; }

 private:
  platform::File& out_;
  const UnpackChecks& checks_;
  const std::string& path_;
  std::uint64_t total_ = 0;
};

class FrameDecoder {
 public:
  // One context and one output buffer of zstd's recommended size serve every frame of a delta.
  explicit FrameDecoder(const std::string& path)
      : dctx_(ZSTD_createDCtx()), buffer_(ZSTD_DStreamOutSize()), path_(path) {
    if (!dctx_) throw DeltaError(Kind::OutOfMemory, "Out of memory");
  }

  // The frame's header, which must announce `expected` bytes unless that is null.
  ZSTD_frameHeader Header(DeltaInput& in, std::optional<std::uint64_t> expected) {
    // Only peeks: the header stays buffered, and Frame's stream decoder parses it again.
    in.Want(ZSTD_FRAMEHEADERSIZE_MAX);
    ZSTD_frameHeader header{};
    // A nonzero result means an error or an incomplete header; skippable frames, frames without a
    // content size and frames whose size differs from the announced one are rejected.
    if (ZSTD_getFrameHeader(&header, in.data(), in.size()) != 0 || header.frameType != ZSTD_frame ||
        header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ||
        (expected && header.frameContentSize != *expected)) {
      throw DeltaError(Kind::Corrupt, "the delta for " + Quoted(path_) + " is no delta");
    }
    return header;
  }

  // Decodes one frame from `in` against `prefix` into `output`; what follows stays in `in`.
  void Frame(DeltaInput& in, const std::uint8_t* prefix, std::size_t prefixSize, int windowLog,
             std::uint64_t expected, Output& output) {
    // Resetting the session and parameters drops the previous frame's prefix and limit; the prefix
    // referenced next serves this one frame and must stay valid until the loop ends, since zstd
    // only references it.
    ZSTD_DCtx* d = dctx_.get();
    Check(ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters), path_);
    // A frame asking for a larger window fails in Check as TooLarge.
    Check(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, windowLog), path_);
    Check(ZSTD_DCtx_refPrefix(d, prefix, prefixSize), path_);
    // The checks below measure this frame's own output from here.
    const std::uint64_t start = output.total();
    // left starts nonzero to enter; ZSTD_decompressStream returns 0 once the frame is fully
    // decoded and flushed, and consumes nothing past the frame's end.
    for (std::size_t left = 1; left != 0;) {
      // Input ran out while the frame still expects more: the delta is truncated.
      if (in.Want(1) == 0) {
        throw DeltaError(Kind::Corrupt, "the delta for " + Quoted(path_) + " ends early");
      }
      ZSTD_inBuffer input{in.data(), in.size(), 0};
      ZSTD_outBuffer o{buffer_.data(), buffer_.size(), 0};
      left = ZSTD_decompressStream(d, &o, &input);
      Check(left, path_);
      in.Skip(input.pos);
      // Checked before Take so excess bytes are never written: with expected 1000 and 900 given so
      // far, a chunk of 200 fails.
      if (output.total() - start + o.pos > expected) {
        throw DeltaError(Kind::Corrupt, "the delta for " + Quoted(path_) + " gives too much");
      }
      output.Take(buffer_.data(), o.pos);
    }
    if (output.total() - start != expected) {
      throw DeltaError(Kind::Corrupt, "the delta for " + Quoted(path_) + " gives too little");
    }
  }

 private:
  std::unique_ptr<ZSTD_DCtx, FreeDCtx> dctx_;
  std::vector<std::uint8_t> buffer_;
  const std::string& path_;
};

// Starts at zstd's default limit of 27 and grows only as far as needed: a window of 200 MiB
// exceeds 2^27 but not 2^28, giving 28; anything up to 128 MiB keeps 27.
int WindowLogFor(std::uint64_t windowSize) {
  int log = ZSTD_WINDOWLOG_LIMIT_DEFAULT;
  while (log < ZSTD_WINDOWLOG_MAX && (std::uint64_t{1} << log) < windowSize) ++log;
  return log;
}

// An older publisher's delta: one frame over the whole old file.
void DecodeOneFrame(DeltaInput& in, platform::File& old, Output& output, FrameDecoder& decoder,
                    const std::string& path) {
  // No expected size: the single frame may announce any size, bounded only by Announce against
  // maxSize.
  const ZSTD_frameHeader header = decoder.Header(in, std::nullopt);
  // Rejected before decoding, since no windowLogMax up to ZSTD_WINDOWLOG_MAX could admit such a
  // window.
  if (header.windowSize > (std::uint64_t{1} << ZSTD_WINDOWLOG_MAX)) {
    throw DeltaError(Kind::TooLarge, "the delta for " + Quoted(path) + " needs a window of " +
                                         std::to_string(header.windowSize) + " bytes");
  }
  output.Announce(header.frameContentSize);
  // The whole old file is the prefix, mapped for the length of this frame.
  const platform::FileView reference = platform::FileView::Of(old);
  decoder.Frame(in, reference.data(), reference.size(), WindowLogFor(header.windowSize),
                header.frameContentSize, output);
  // The one-frame form allows nothing after its frame.
  if (!in.AtEnd()) {
    throw DeltaError(Kind::Corrupt, "the delta for " + Quoted(path) + " has trailing data");
  }
}

void DecodeSegments(DeltaInput& in, platform::File& old, Output& output, FrameDecoder& decoder,
                    const std::string& path) {
  // Parts are checked against this size before any of the old file is mapped.
  const std::uint64_t oldSize = old.Size();
  // Reused by every segment with several parts, so the buffer grows only up to the largest
  // reference.
  std::vector<std::uint8_t> gathered;
  while (!in.AtEnd()) {
    // The payload size is bounded before Want(payload), which would throw a logic_error beyond the
    // buffer; MaxSegmentPayload is 16 + 256 × 16 = 4112 bytes.
    if (in.Want(kSkippableHeaderBytes) < kSkippableHeaderBytes ||
        ReadLe32(in.data()) != kSegmentMagic || ReadLe32(in.data() + 4) > MaxSegmentPayload()) {
      throw DeltaError(Kind::Corrupt, "the delta for " + Quoted(path) + " is no delta");
    }
    const std::size_t payload = ReadLe32(in.data() + 4);
    in.Skip(kSkippableHeaderBytes);
    if (in.Want(payload) < payload) {
      throw DeltaError(Kind::Corrupt, "the delta for " + Quoted(path) + " ends early");
    }
    const DeltaSegment segment = ParseSegment(in.data(), payload, oldSize, path);
    in.Skip(payload);
    // The frame after the announcement must give exactly newLength bytes.
    decoder.Header(in, segment.newLength);
    output.Announce(segment.newLength);
    // Lives until Frame returns, keeping the prefix's map or buffer valid while zstd reads it.
    const DeltaReference reference(old, segment, gathered);
    // A fixed window log, so a segment frame asking for more than 2^27 fails as TooLarge.
    decoder.Frame(in, reference.data(), reference.size(), kSegmentWindowLog, segment.newLength,
                  output);
  }
}

// Decodes the whole delta into `out`; returns the bytes written.
std::uint64_t Decode(platform::File& delta, platform::File& old, platform::File& out,
                     const UnpackChecks& checks, const std::string& path) {
  DeltaInput in(delta);
  Output output(out, checks, path);
  FrameDecoder decoder(path);
  // Want does not consume the four bytes; anything shorter or with another magic, an empty delta
  // included, takes the segmented path, where an empty delta yields zero bytes.
  if (in.Want(4) >= 4 && ReadLe32(in.data()) == kZstdFrameMagic) {
    DecodeOneFrame(in, old, output, decoder, path);
  } else {
    DecodeSegments(in, old, output, decoder, path);
  }
  return output.total();
}

}  // namespace

// The old file is the output path itself: the result is built beside it and then replaces it.
void ApplyDelta(const std::string& deltaPath, const std::string& outputPath,
                const UnpackChecks& checks) {
  ApplyDeltaFrom(deltaPath, outputPath, outputPath, checks);
}

void ApplyDeltaFrom(const std::string& deltaPath, const std::string& referencePath,
                    const std::string& outputPath, const UnpackChecks& checks) {
  const std::string tempPath = outputPath + "~kestrune.tmp";
  // The failure is kept instead of thrown so that the delta is removed and the temporary file
  // cleaned up first.
  std::exception_ptr failure;
  std::uint64_t total = 0;
  try {
    // The inner block translates system and allocation errors while DeltaErrors and others pass
    // through; its files are destroyed at its end, before accept runs and before any replace.
    try {
      platform::File delta = platform::File::OpenRead(deltaPath, platform::File::Share::ReadWrite);
      platform::CheckReplaceable(outputPath);
      // With maxSize set, at least that much space must be free where the reference lies; without
      // it, nothing is checked.
      if (checks.maxSize && platform::FreeSpace(referencePath) < *checks.maxSize) {
        throw DeltaError(Kind::NoSpace, "Not enough free space for " + Quoted(outputPath));
      }
      // Not shared: nothing may cut the reference while it is mapped.
      platform::File old = platform::File::OpenRead(referencePath, platform::File::Share::None);
      platform::File out = platform::File::Create(tempPath);
      // Errors are named after the output path, not the delta's.
      total = Decode(delta, old, out, checks, outputPath);
      // On the disk before the rename: a crash must not leave an empty file in the target's
      // place.
      out.Flush();
      out.Close();
    } catch (const platform::SystemError& error) {
      throw DeltaError(Kind::Io, "the delta for " + Quoted(outputPath) + ": " + error.what());
    } catch (const std::bad_alloc&) {
      throw DeltaError(Kind::OutOfMemory, "Out of memory");
    }
    // accept judges the written total after the file was flushed and closed; false makes the
    // result a Mismatch.
    if (checks.accept && !checks.accept(total)) {
      throw DeltaError(Kind::Mismatch,
                       "Patched data of " + Quoted(outputPath) + " does not match its checksum");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The delta file is removed whether applying it succeeded or not.
  platform::RemoveFile(deltaPath);
  if (!failure) {
    try {
      platform::ReplaceFile(tempPath, outputPath);
      return;
    } catch (const platform::SystemError& error) {
      failure = std::make_exception_ptr(
          DeltaError(Kind::Io, "Cannot create file " + Quoted(outputPath) + ": " + error.what()));
    }
  }
  // Reached on any failure, a failed replace included; the first error is rethrown after the
  // temporary file is removed.
  platform::RemoveFile(tempPath);
  std::rethrow_exception(failure);
}

}  // namespace kestrune
