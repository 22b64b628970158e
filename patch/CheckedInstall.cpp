#include "CheckedInstall.h"

#include <array>
#include <exception>
#include <vector>

#include "Downloads.h"
#include "FreeSpaceWatch.h"
#include "GameFolder.h"
#include "Platform.h"
#include "delta/ZstdDelta.h"

namespace kestrune {

void InstallChecked(const std::string& folder, const PatchEntry& entry, const std::string& source,
                    std::optional<std::uint64_t> packedSize, const std::stop_token& stop,
                    UnpackFunction unpack, const std::string& target) {
  const std::string output = target.empty() ? PathIn(folder, entry.filename) : target;
  try {
    const std::uint64_t size =
        packedSize && !stop.stop_requested()
            ? platform::File::OpenRead(source, platform::File::Share::ReadWrite).Size()
            : 0;
    CheckBeforeUnpacking(folder, entry, size, packedSize, stop);
    platform::RemoveFile(output + "~kestrune.tmp");
    UnpackedCheck check(entry);
    try {
      unpack(source, output, check.Checks(stop));
    } catch (...) {
      ThrowUnpackFailure(std::current_exception());
    }
  } catch (...) {
    // A body that does not unpack to what the list vouches for is no start to resume from
    // either: the next attempt fetches it whole.
    RemoveDownloadTemporaries(source);
    throw;
  }
  RemoveDownloadTemporaries(source);
}

namespace {

// The outputs of a route's steps beside the target, and the downloads still to be applied:
// none of them outlives the installation.
class RouteLeftovers {
 public:
  RouteLeftovers(const std::string& folder, const PatchEntry& entry, const DeltaRoute& route,
                 const std::string& target) {
    made_ = {target + "~kestrune.step1", target + "~kestrune.step2"};
    // What a run that was killed left, or a link put in their place, is written through never.
    for (const std::string& path : made_) {
      platform::RemoveFile(path);
      platform::RemoveFile(path + "~kestrune.tmp");
    }
    for (const PatchDelta& hop : route.hops) {
      downloads_.push_back(PathIn(folder, DeltaName(entry.filename, hop)));
    }
  }
  ~RouteLeftovers() {
    for (const std::string& path : made_) platform::RemoveFile(path);
    for (const std::string& path : downloads_) RemoveDownloadTemporaries(path);
  }
  RouteLeftovers(const RouteLeftovers&) = delete;
  RouteLeftovers& operator=(const RouteLeftovers&) = delete;

  // Where step `hop` writes: the two outputs take turns, the one before being the reference.
  const std::string& Made(std::size_t hop) const { return made_[hop % 2]; }
  const std::string& Download(std::size_t hop) const { return downloads_[hop]; }

 private:
  std::array<std::string, 2> made_;
  std::vector<std::string> downloads_;
};

std::uint64_t DownloadSize(const std::string& path, const std::stop_token& stop) {
  if (stop.stop_requested()) return 0;
  return platform::File::OpenRead(path, platform::File::Share::ReadWrite).Size();
}

}  // namespace

void InstallByRoute(const std::string& folder, const PatchEntry& entry, const DeltaRoute& route,
                    const std::stop_token& stop, const std::string& target) {
  RouteLeftovers leftovers(folder, entry, route,
                           target.empty() ? PathIn(folder, entry.filename) : target);
  std::string reference = PathIn(folder, entry.filename);
  const std::size_t last = route.hops.size() - 1;
  for (std::size_t hop = 0; hop < last; ++hop) {
    // What this step makes is vouched for by the hop after it, which starts from it.
    PatchEntry version;
    version.filename = entry.filename;
    version.original = route.hops[hop + 1].from;
    version.sha256 = route.hops[hop + 1].sha256;
    CheckBeforeUnpacking(folder, entry, DownloadSize(leftovers.Download(hop), stop),
                         route.hops[hop].packed, stop);
    UnpackedCheck check(version);
    UnpackChecks checks = check.Checks(stop);
    // The list gives no size of a version between: its output stops short of filling the disk.
    FreeSpaceWatch watch(reference);
    std::uint64_t written = 0;
    checks.observe = [&, vouched = checks.observe](const void* data, std::size_t size) {
      if (!watch.Allows(written, size)) {
        throw DeltaError(DeltaError::Kind::NoSpace,
                         "Not enough free space for " + leftovers.Made(hop));
      }
      written += size;
      vouched(data, size);
    };
    try {
      ApplyDeltaFrom(leftovers.Download(hop), reference, leftovers.Made(hop), checks);
    } catch (...) {
      ThrowUnpackFailure(std::current_exception());
    }
    reference = leftovers.Made(hop);
  }
  InstallChecked(
      folder, entry, leftovers.Download(last), route.hops[last].packed, stop,
      [&reference](const std::string& source, const std::string& output,
                   const UnpackChecks& checks) {
        ApplyDeltaFrom(source, reference, output, checks);
      },
      target);
}

}  // namespace kestrune
