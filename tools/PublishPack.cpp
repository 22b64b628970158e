#include "PublishPack.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "CRC32.h"
#include "Platform.h"
#include "PublishDigests.h"
#include "PublishFiles.h"
#include "PublishPreload.h"
#include "PublishPrevious.h"
#include "PublishSteps.h"
#include "delta/ZstdDelta.h"
#include "lzma/LZMACompressor.h"
#include "lzma/LZMADecompressor.h"

namespace kestrune {

namespace fs = std::filesystem;
using Kind = PublishError::Kind;

namespace {

// Level of the deltas' new data; long-distance matching finds what the old file shares
// whatever the level.
constexpr int kDeltaLevel = 12;

// Shared by the packing threads, read by the progress display.
struct PackCounters {
  std::atomic<std::size_t> done{0};
  std::atomic<std::uint64_t> bytesDone{0};
};

// The first failure of the packing threads; once there is one, they take no further entry.
class FirstFailure {
 public:
  void Note(const std::exception& error) {
    std::lock_guard lock(mutex_);
    if (message_.empty()) {
      message_ = error.what();
      if (const auto* p = dynamic_cast<const PublishError*>(&error)) kind_ = p->kind();
    }
    failed_ = true;
  }
  bool failed() const { return failed_; }
  PublishError Error() const { return PublishError(kind_, message_); }

 private:
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::string message_;
  Kind kind_ = Kind::Failed;
};

std::optional<std::uint64_t> RegularFileSize(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return fs::file_size(path, ec);
}

// Sets what the plan needs to know of the entry: its digests from one read of the release
// file, and the size of the .lzma published for it.
void Survey(Entry& e) {
  try {
    platform::File in = platform::File::OpenRead(U8(e.source), platform::File::Share::ReadWrite);
    Digests digests;
    std::vector<std::uint8_t> buffer(1 << 20);
    for (std::size_t n; (n = in.Read(buffer.data(), buffer.size())) > 0;) {
      digests.Update(buffer.data(), n);
    }
    std::tie(e.crc, e.sha256) = digests.Finish();
  } catch (const platform::SystemError& error) {
    throw PublishError(Kind::Failed, "cannot read " + Quoted(e.source) + ": " + error.what());
  }
  e.lzmaSize = RegularFileSize(e.target);
}

// Packs the release file into PartName(e); returns the .lzma size. The digests of what was
// read must equal the entry's, so a file that changes while it is published fails instead of
// being listed wrongly.
std::uint64_t Pack(const Entry& e, int preset, std::atomic<std::uint64_t>& bytesDone) {
  std::error_code ec;
  fs::create_directories(e.target.parent_path(), ec);
  Digests digests;
  PackChecks checks;
  checks.preset = preset;
  checks.observe = [&](const void* data, std::size_t size) {
    digests.Update(data, size);
    bytesDone += size;
  };
  checks.accept = [&] { return digests.Finish() == std::pair(e.crc, e.sha256); };
  try {
    return CompressFile(U8(e.source), U8(PartName(e)), e.size, checks);
  } catch (const LzmaEncodeError& error) {
    switch (error.kind()) {
      case LzmaEncodeError::Kind::Preset:
        throw PublishError(Kind::BadOptions, error.what());
      case LzmaEncodeError::Kind::Setup:
        throw PublishError(Kind::Failed, "cannot set up the encoder for " + Quoted(e.source));
      case LzmaEncodeError::Kind::Encoding:
        throw PublishError(Kind::Failed, "encoding " + Quoted(e.source) + " failed");
      case LzmaEncodeError::Kind::Mismatch:
        break;
    }
    throw PublishError(Kind::Failed, Quoted(e.source) + " changed while it was published");
  } catch (const platform::SystemError& error) {
    throw PublishError(Kind::Failed, "cannot pack " + Quoted(e.source) + ": " + error.what());
  }
}

// Writes the delta `d` of `e` from the file `reference` under its part name. Returns false,
// leaving nothing, unless it came out below half the .lzma: else the full file is as good.
bool WriteDelta(const Entry& e, platform::File& reference, Delta& d) {
  platform::File newFile = platform::File::OpenRead(U8(e.source), platform::File::Share::ReadWrite);
  std::uint32_t crcRegister = 0xFFFFFFFFu;
  const std::uint64_t size = newFile.Size();
  newFile.ReadMapped(size, [&](const void* data, std::size_t length) {
    crcRegister = CRC32Update(crcRegister, data, length);
  });
  if (size != e.size || CRC32Text(~crcRegister) != e.crc) {
    throw PublishError(Kind::Failed, Quoted(e.source) + " changed while it was published");
  }
  const fs::path part = PartName(d);
  std::error_code ec;
  fs::create_directories(d.target.parent_path(), ec);
  std::optional<std::uint64_t> written;
  {
    platform::File out = platform::File::Create(U8(part));
    written = MakeDelta(reference, newFile, out, PublishedDeltaOptions(e.packedSize));
    out.Close();
  }
  if (!written || *written * 2 >= e.packedSize) {
    fs::remove(part, ec);
    return false;
  }
  d.packed = *written;
  d.fresh = true;
  return true;
}

// Whether the delta `plan` makes is the pre-load's, taken instead.
bool TakenFromPreload(const Entry& e, DeltaPlan& plan, const PreviousLists& previous, bool dryRun) {
  return plan.step == DeltaStep::Make && previous.preload &&
         TakeDeltaFromPreload(e, plan.delta, *previous.preload, dryRun);
}

// Adds to `e` the delta from `oldFile`, whose digests `old` holds, as PlanDelta decides. One
// to make is taken from the pre-load or written (nothing in a dry run) and left out unless it
// pays.
void AddDeltaFrom(Entry& e, platform::File& oldFile, const Reference& old,
                  const PreviousLists& previous, bool dryRun) {
  try {
    DeltaPlan plan = PlanDelta(e, old, previous.known);
    if (plan.step == DeltaStep::Skip) return;
    if (TakenFromPreload(e, plan, previous, dryRun)) {
      e.deltas.push_back(std::move(plan.delta));
      return;
    }
    if (plan.step == DeltaStep::Make && !dryRun && !WriteDelta(e, oldFile, plan.delta)) {
      e.discarded.push_back(old.crc + ": not below half of its .lzma");
      return;
    }
    e.deltas.push_back(std::move(plan.delta));
  } catch (const platform::SystemError& error) {
    throw PublishError(Kind::Failed,
                       "cannot make the delta of " + Quoted(e.source) + ": " + error.what());
  } catch (const DeltaError& error) {
    // Whatever libzstd cannot do here, the full file still serves.
    if (error.kind() == DeltaError::Kind::Io) {
      throw PublishError(Kind::Failed,
                         "cannot make the delta of " + Quoted(e.source) + ": " + error.what());
    }
    e.discarded.push_back(old.crc + ": " + error.what());
  }
}

// Adds to `e` the delta from the release file `old`.
void AddDelta(Entry& e, const fs::path& old, const PreviousLists& previous, bool dryRun) {
  std::error_code ec;
  if (!fs::is_regular_file(old, ec)) return;
  try {
    platform::File oldFile = platform::File::OpenRead(U8(old), platform::File::Share::ReadWrite);
    Reference surveyed;
    Digests digests;
    oldFile.ReadMapped(oldFile.Size(),
                       [&](const void* data, std::size_t length) { digests.Update(data, length); });
    std::tie(surveyed.crc, surveyed.sha256) = digests.Finish();
    surveyed.zstSize = RegularFileSize(DeltaTarget(e, surveyed.crc));
    AddDeltaFrom(e, oldFile, surveyed, previous, dryRun);
  } catch (const platform::SystemError& error) {
    throw PublishError(Kind::Failed,
                       "cannot make the delta of " + Quoted(e.source) + ": " + error.what());
  }
}

// Adds to `e`, changed since `listed`, the delta from that version, decoded from its published
// .lzma, `lzma` (this run's own is only a part yet). A delta kept or taken from the pre-load
// needs no decoding.
void AddPreviousDelta(Entry& e, const ListedFile& listed, const fs::path& lzma,
                      const PreviousLists& lists, bool dryRun) {
  std::error_code ec;
  if (listed.crc == e.crc || !fs::is_regular_file(lzma, ec)) return;
  Reference previous{listed.crc, listed.sha256, RegularFileSize(DeltaTarget(e, listed.crc))};
  DeltaPlan plan = PlanDelta(e, previous, lists.known);
  if (plan.step == DeltaStep::Skip) return;
  // A dry run cannot tell whether the .lzma holds what the list says: only decoding shows.
  if (plan.step == DeltaStep::KeepListed || TakenFromPreload(e, plan, lists, dryRun) || dryRun) {
    e.deltas.push_back(std::move(plan.delta));
    return;
  }
  const fs::path decoded = WithSuffix(WithSuffix(e.target, ".previous"), kPartSuffix);
  const RemovedOnExit removed(decoded);
  try {
    fs::create_directories(decoded.parent_path(), ec);
    previous.sha256 = DecodePublished(lzma, decoded, listed);
  } catch (const LzmaError& error) {
    switch (error.kind()) {
      case LzmaError::Kind::OpenInput:
      case LzmaError::Kind::Read:
      case LzmaError::Kind::CreateOutput:
      case LzmaError::Kind::Write:
        throw PublishError(Kind::Failed, "cannot decode " + Quoted(lzma) + " for the delta of " +
                                             Quoted(e.source) + ": " + error.what());
      case LzmaError::Kind::Mismatch:
      case LzmaError::Kind::Oversized:
        e.discarded.push_back(listed.crc + ": its published .lzma holds another file");
        return;
      default:
        e.discarded.push_back(listed.crc + ": its published .lzma: " + error.what());
        return;
    }
  }
  try {
    platform::File oldFile =
        platform::File::OpenRead(U8(decoded), platform::File::Share::ReadWrite);
    AddDeltaFrom(e, oldFile, previous, lists, false);
  } catch (const platform::SystemError& error) {
    throw PublishError(Kind::Failed,
                       "cannot make the delta of " + Quoted(e.source) + ": " + error.what());
  }
}

// Writes the steps of `e` still to make under their part names: each a second name of the
// old delta it is, taken before this run's deltas may replace that delta.
void MakeSteps(Entry& e) {
  for (Delta& s : e.steps) {
    if (s.copyOf.empty()) continue;
    std::error_code ec;
    fs::create_directories(s.target.parent_path(), ec);
    LinkOrCopy(s.copyOf, PartName(s));
    s.fresh = true;
  }
}

// The deltas from the version `e` replaces: a pre-load's from the current release, any other
// run's (with --delta-releases) from the list it replaces, with the chains of steps.
void AddReleaseDeltas(Entry& e, const PreviousLists& previous, const PublishOptions& o) {
  if (previous.current) {
    const auto k = previous.current->listing.find(e.name);
    if (k == previous.current->listing.end()) return;
    AddPreviousDelta(e, k->second, previous.current->files / WithSuffix(e.relative, ".lzma"),
                     previous, o.dryRun);
    return;
  }
  if (o.deltaReleases <= 0) return;
  if (const auto k = previous.known.find(e.name); k != previous.known.end()) {
    AddPreviousDelta(e, k->second, e.target, previous, o.dryRun);
  }
  PlanChain(e, previous.known, o.deltaReleases);
  if (!o.dryRun) MakeSteps(e);
}

// Surveys and plans the entry, packs it under its part name unless it is kept, served by the
// current release or taken from the pre-load (a dry run only plans), then adds its deltas.
void PackOne(Entry& e, const PreviousLists& previous, const PublishOptions& o, PackCounters& c) {
  Survey(e);
  if (previous.current && ServeFromCurrent(e, *previous.current)) {
    c.bytesDone += e.size;
    ++c.done;
    return;
  }
  PlanFile(e, previous.known);
  if (e.pack && previous.preload) TakeFromPreload(e, *previous.preload, o.dryRun);
  if (e.pack && !e.preloaded && !o.dryRun) {
    e.packedSize = Pack(e, o.preset, c.bytesDone);
  } else {
    c.bytesDone += e.size;
  }
  for (const std::string& dir : o.deltaFrom) {
    AddDelta(e, PathOfU8(dir) / e.relative, previous, o.dryRun);
  }
  AddReleaseDeltas(e, previous, o);
  ++c.done;
}

// Calls `progress` now and then until every entry is done or one failed.
void ShowProgress(const std::vector<Entry>& entries, const PackCounters& c,
                  const FirstFailure& failure,
                  const std::function<void(const PublishProgress&)>& progress,
                  PublishClock::time_point start) {
  PublishProgress shown;
  shown.filesTotal = entries.size();
  shown.bytesTotal = TotalSize(entries);
  while (c.done < entries.size() && !failure.failed()) {
    shown.filesDone = c.done;
    shown.bytesDone = c.bytesDone;
    shown.seconds = std::chrono::duration<double>(PublishClock::now() - start).count();
    progress(shown);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

DeltaOptions PublishedDeltaOptions(std::uint64_t packedSize) {
  DeltaOptions options;
  options.level = kDeltaLevel;
  options.giveUpAbove = packedSize / 2;
  return options;
}

void PackRelease(std::vector<Entry>& entries, const PreviousLists& previous,
                 const PublishOptions& o,
                 const std::function<void(const PublishProgress&)>& progress,
                 PublishClock::time_point start) {
  PackCounters c;
  FirstFailure failure;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; !failure.failed() && (i = next++) < entries.size();) {
      try {
        PackOne(entries[i], previous, o, c);
      } catch (const std::exception& error) {
        failure.Note(error);
      }
    }
  };
  unsigned jobs = o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
  jobs =
      static_cast<unsigned>(std::min<std::size_t>(jobs, std::max<std::size_t>(1, entries.size())));
  {
    std::vector<std::jthread> pool;
    for (unsigned j = 0; j < jobs; ++j) pool.emplace_back(work);
    if (progress) ShowProgress(entries, c, failure, progress, start);
  }
  if (failure.failed()) {
    DiscardParts(entries);
    throw failure.Error();
  }
}

fs::path PartName(const Entry& e) {
  return WithSuffix(e.target, kPartSuffix);
}

fs::path PartName(const Delta& d) {
  return WithSuffix(d.target, kPartSuffix);
}

void DiscardParts(const std::vector<Entry>& entries) {
  std::error_code ignored;
  for (const Entry& e : entries) {
    fs::remove(PartName(e), ignored);
    for (const std::vector<Delta>* made : {&e.deltas, &e.steps}) {
      for (const Delta& d : *made) {
        if (d.fresh) fs::remove(PartName(d), ignored);
      }
    }
  }
}

std::uint64_t TotalSize(const std::vector<Entry>& entries) {
  std::uint64_t total = 0;
  for (const Entry& e : entries) total += e.size;
  return total;
}

}  // namespace kestrune
