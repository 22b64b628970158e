#include "FollowedInstall.h"

#include <exception>
#include <stdexcept>

#include "Downloads.h"
#include "GameFolder.h"
#include "Platform.h"
#include "UnpackedCheck.h"
#include "lzma/LZMADecompressor.h"

namespace kestrune {

namespace {

// The body could not be read: it is unpacked once it arrived instead.
struct Unreadable {};

// The bytes of one generation of the body, in order.
class BodyInput : public LzmaInput {
 public:
  BodyInput(GrowingBody& body, std::uint64_t generation) : body_(body), generation_(generation) {}

  std::size_t Read(std::uint8_t* buffer, std::size_t count) override {
    std::size_t n = 0;
    try {
      n = body_.Read(generation_, offset_, buffer, count);
    } catch (const platform::SystemError&) {
      // Not the download's fault, nor surely this machine's for good.
      throw Unreadable{};
    }
    offset_ += static_cast<std::int64_t>(n);
    return n;
  }

 private:
  GrowingBody& body_;
  const std::uint64_t generation_;
  std::int64_t offset_ = 0;
};

// Decodes generation `generation` of `body` into `output`, made here; returns the decoding's
// failure, with `output` gone. The body's own ends (started over, cancelled, unreadable) go
// through.
std::exception_ptr Decode(const std::string& folder, const PatchEntry& entry,
                          const std::string& target, GrowingBody& body, std::uint64_t generation,
                          UnpackedCheck& check, const std::stop_token& stop,
                          std::optional<PendingOutput>& output) {
  try {
    // Nothing is written through a link below the game folder.
    if (!WritesStayInside(folder, entry.filename)) {
      throw std::runtime_error("a link below the game folder");
    }
    platform::RemoveFile(target + "~kestrune.tmp");
    output.emplace(target);
    BodyInput input(body, generation);
    output->Decode(input, body.Path(), check.Checks(stop));
    return nullptr;
  } catch (const GrowingBody::StartedOver&) {
    throw;
  } catch (const GrowingBody::Cancelled&) {
    throw;
  } catch (const Unreadable&) {
    throw;
  } catch (...) {
    output.reset();
    return std::current_exception();
  }
}

// Follows one generation of the body to its end: installs it, or throws the verdict on it.
void Follow(const std::string& folder, const PatchEntry& entry, const std::string& target,
            GrowingBody& body, std::optional<std::uint64_t> packedSize,
            const std::stop_token& stop) {
  const std::uint64_t generation = body.Generation();
  UnpackedCheck check(entry);
  std::optional<PendingOutput> output;
  const std::exception_ptr failure =
      Decode(folder, entry, target, body, generation, check, stop, output);
  // What the decoding came to counts only for a body that arrives as it was read: a failure
  // too, which may be a part that a fresh start replaces.
  body.AwaitAccepted(generation);
  try {
    CheckBeforeUnpacking(folder, entry, static_cast<std::uint64_t>(body.Size()), packedSize, stop);
    if (failure) ThrowUnpackFailure(failure);
    output->Install();
  } catch (...) {
    output.reset();
    RemoveDownloadTemporaries(body.Path());
    throw;
  }
  RemoveDownloadTemporaries(body.Path());
}

}  // namespace

bool InstallFollowed(const std::string& folder, const PatchEntry& entry, GrowingBody& body,
                     std::optional<std::uint64_t> packedSize, const std::stop_token& stop,
                     const std::string& target) {
  const std::string output = target.empty() ? PathIn(folder, entry.filename) : target;
  for (;;) {
    try {
      Follow(folder, entry, output, body, packedSize, stop);
      return true;
    } catch (const GrowingBody::StartedOver&) {
      // The bytes read so far are gone from the download: from its first byte again.
    } catch (const GrowingBody::Cancelled&) {
      return false;
    } catch (const Unreadable&) {
      return false;
    }
  }
}

}  // namespace kestrune
