#include "DownloadStage.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "PatchNames.h"

namespace kestrune {

namespace {

// What a second transfer's download is called beside the first's: no served name ends so, as
// served names end in ".lzma" or ".zst".
constexpr const char* kSecondMark = "~kestrune.second";

std::size_t Index(DownloadStage::Leg leg) {
  return leg == DownloadStage::Leg::First ? 0 : 1;
}

}  // namespace

DownloadStage::DownloadStage(const QueuedFiles& queued, DeltaChoices deltas, std::size_t backlog,
                             std::size_t followers, std::function<bool()> cancelled,
                             MirrorChoice& places)
    : queued_(queued),
      files_(queued.size()),
      backlog_(backlog),
      followers_(followers),
      cancelled_(std::move(cancelled)),
      places_(places) {
  if (places.Count() > kMostPlaces) throw std::invalid_argument("too many places to fetch from");
  deltas_.reserve(deltas.size());
  for (auto& [id, route] : deltas) {
    if (id < files_.size() && (deltas_.empty() || deltas_.back().first < id) &&
        !route.hops.empty() && route.hops.size() <= kMostHops) {
      deltas_.emplace_back(id, std::move(route));
    }
  }
}

const std::optional<DeltaRoute>& DownloadStage::DeltaOf(std::size_t id) const {
  static const std::optional<DeltaRoute> kNone;
  const auto found =
      std::lower_bound(deltas_.begin(), deltas_.end(), id,
                       [](const auto& entry, std::size_t i) { return entry.first < i; });
  return found != deltas_.end() && found->first == id ? found->second : kNone;
}

std::optional<DeltaRoute>* DownloadStage::DeltaSlot(std::size_t id) {
  const auto found =
      std::lower_bound(deltas_.begin(), deltas_.end(), id,
                       [](const auto& entry, std::size_t i) { return entry.first < i; });
  return found != deltas_.end() && found->first == id ? &found->second : nullptr;
}

std::optional<std::size_t> DownloadStage::HandOut(std::size_t unpackWaiting) {
  std::optional<std::size_t> id;
  // Those sent back are still busy from their first hand-out; one waits while a transfer or the
  // follower of its last hand-out still writes what the next would write.
  const auto ready = std::find_if(again_.begin(), again_.end(), [this](std::size_t i) {
    const File& file = files_[i];
    return !file.legs[0].running && !file.legs[1].running && !file.follower;
  });
  if (ready != again_.end()) {
    id = *ready;
    again_.erase(ready);
  } else if (nextQueued_ < files_.size() && unpackWaiting < backlog_) {
    std::string key = SameFileKey(queued_.Name(nextQueued_));
    if (busy_.count(key) != 0) return std::nullopt;
    busy_.insert(std::move(key));
    id = nextQueued_++;
  } else {
    return std::nullopt;
  }
  File& file = files_[*id];
  file.state = FileState::Fetching;
  if (file.lastChance) {
    // Back where it failed without the retries a last place gets: now it gets them.
    file.legs[0].place = *file.lastChance;
    file.legs[0].servedElsewhere = false;
    file.lastChance.reset();
  } else {
    file.legs[0].place = static_cast<std::uint8_t>(ChoosePlace(Tried(file)));
    std::vector<bool> tried = TriedOrBusy(file);
    tried[file.legs[0].place] = true;
    file.legs[0].servedElsewhere = places_.Choose(tried).has_value();
  }
  file.secondHandedOut = false;
  file.arrived = Leg::First;
  return id;
}

std::optional<std::size_t> DownloadStage::HandOutSecond(std::size_t unpackWaiting,
                                                        Clock::time_point now) {
  // Downloads that wait for an unpack thread are what the backlog bounds: no race adds to them.
  if (unpackWaiting >= backlog_) return std::nullopt;
  std::optional<std::size_t> chosen;
  for (const std::size_t id : firstRunning_) {
    const File& file = files_[id];
    if (file.state != FileState::Fetching || file.secondHandedOut || !HeldUp(id, now)) continue;
    if (!RacePlace(file)) continue;
    // The one held up longest.
    if (!chosen || file.legs[0].started < files_[*chosen].legs[0].started) chosen = id;
  }
  if (!chosen) return std::nullopt;
  File& file = files_[*chosen];
  file.secondHandedOut = true;
  file.legs[1].place = static_cast<std::uint8_t>(*RacePlace(file));
  // Should it fail, the first transfer goes on.
  file.legs[1].servedElsewhere = true;
  return chosen;
}

std::optional<std::size_t> DownloadStage::RacePlace(const File& file) const {
  // Only a place known to answer is worth a race.
  std::vector<bool> excluded = TriedOrBusy(file);
  for (std::size_t place = 0; place < places_.Count(); ++place) {
    if (!places_.HasAnswered(place)) excluded[place] = true;
  }
  return places_.Choose(excluded);
}

bool DownloadStage::HeldUp(std::size_t id, Clock::time_point now) const {
  const File& file = files_[id];
  const std::optional<std::uint64_t> packed = queued_.Packed(id);
  if (DeltaOf(id) || !packed || !file.legs[0].running) return false;
  const std::optional<double> expected = places_.SecondsAtBestPace(*packed);
  if (!expected) return false;
  const auto ran = std::chrono::duration<double>(now - file.legs[0].started).count();
  return ran >=
         std::max<double>(std::chrono::duration<double>(kSecondAfter).count(), 2 * *expected);
}

std::vector<bool> DownloadStage::Tried(const File& file) const {
  std::vector<bool> tried(places_.Count());
  for (std::size_t place = 0; place < tried.size(); ++place) {
    tried[place] = (file.tried >> place & 1) != 0;
  }
  return tried;
}

std::vector<bool> DownloadStage::TriedOrBusy(const File& file) const {
  std::vector<bool> tried = Tried(file);
  for (const File::Transfer& leg : file.legs) {
    if (leg.running) tried[leg.place] = true;
  }
  return tried;
}

std::size_t DownloadStage::ChoosePlace(const std::vector<bool>& tried) const {
  if (const std::optional<std::size_t> place = places_.Choose(tried)) return *place;
  // Those it has not tried were left since it was sent on: it gets its last chance at one.
  for (std::size_t place = 0; place < places_.Count(); ++place) {
    if (place >= tried.size() || !tried[place]) return place;
  }
  return 0;
}

bool DownloadStage::ServedElsewhere(std::size_t id, Leg leg) const {
  return files_[id].legs[Index(leg)].servedElsewhere;
}

std::size_t DownloadStage::PlaceOf(std::size_t id, Leg leg) const {
  return files_[id].legs[Index(leg)].place;
}

void DownloadStage::Refused(std::size_t id) {
  End(id, false);
}

bool DownloadStage::Follow(std::size_t id) {
  File& file = files_[id];
  const std::optional<std::uint64_t> packed = queued_.Packed(id);
  if (DeltaOf(id) || !packed || *packed < kFollowFrom || file.follower ||
      following_ >= followers_) {
    return false;
  }
  file.follower = true;
  ++following_;
  return true;
}

void DownloadStage::ReleaseFollower(File& file) {
  if (!file.follower) return;
  file.follower = false;
  --following_;
}

bool DownloadStage::FollowerEnded(std::size_t id) {
  File& file = files_[id];
  ReleaseFollower(file);
  ReleaseNameOnceStopped(id);
  return file.state == FileState::Unpacking;
}

void DownloadStage::TransferStarted(std::size_t id, Leg leg, Clock::time_point now) {
  ++inFlight_;
  File::Transfer& transfer = files_[id].legs[Index(leg)];
  transfer.running = true;
  transfer.answered = false;
  transfer.started = now;
  places_.Started(transfer.place);
  if (leg == Leg::First) firstRunning_.insert(id);
}

void DownloadStage::TransferAnswered(std::size_t id, Leg leg) {
  File::Transfer& transfer = files_[id].legs[Index(leg)];
  transfer.answered = true;
  places_.Answered(transfer.place);
}

bool DownloadStage::OtherRunning(std::size_t id, Leg leg) const {
  return files_[id].legs[Index(leg == Leg::First ? Leg::Second : Leg::First)].running;
}

void DownloadStage::TellPlaces(File& file, const TransferEnd& end, Clock::time_point now) {
  File::Transfer& transfer = file.legs[Index(end.leg)];
  transfer.running = false;
  places_.Ended(transfer.place);
  if (end.succeeded) {
    places_.Delivered(
        transfer.place, end.bytes,
        std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer.started));
  } else if (end.placeFault) {
    places_.Failed(transfer.place, *end.placeFault);
    MarkTried(file, transfer.place);
  }
}

DownloadStage::AfterTransfer DownloadStage::TransferEnded(std::size_t id, const TransferEnd& end,
                                                          Clock::time_point now) {
  --inFlight_;
  if (end.leg == Leg::First) firstRunning_.erase(id);
  File& file = files_[id];
  if (file.state != FileState::Fetching) {
    // The other transfer arrived first and this one was stopped: no fault of its place, unless
    // it had not even answered all that time.
    File::Transfer& transfer = file.legs[Index(end.leg)];
    transfer.running = false;
    places_.Ended(transfer.place);
    if (end.placeFault && !transfer.answered && now - transfer.started >= kSecondAfter) {
      places_.Failed(transfer.place, MirrorChoice::Failure::Silent);
    }
    ReleaseNameOnceStopped(id);
    return AfterTransfer::Discard;
  }
  TellPlaces(file, end, now);
  const std::optional<DeltaRoute>& route = DeltaOf(id);
  if (end.succeeded && !cancelled_() && route && file.hop + 1u < route->hops.size()) {
    ++file.hop;
    // The next hop is another body: no place has failed it yet.
    file.tried = 0;
    file.state = FileState::NextStep;
    again_.push_back(id);
    return AfterTransfer::NextStep;
  }
  if (end.succeeded && !cancelled_()) {
    file.state = FileState::Unpacking;
    file.arrived = end.leg;
    if (!file.follower) return AfterTransfer::Unpack;
    return end.leg == Leg::First ? AfterTransfer::Followed : AfterTransfer::AwaitFollower;
  }
  if (OtherRunning(id, end.leg)) return AfterTransfer::Discard;
  // A delta is never resumed: its file is fetched whole instead, or elsewhere. Nor is a second
  // transfer's download: the next transfer writes the first's.
  const bool keep = !end.succeeded && end.worthResuming && !DeltaOf(id) && end.leg == Leg::First;
  if (!end.succeeded && end.placeFault && (TryElsewhere(id) || LastChance(id, end.leg))) {
    return keep ? AfterTransfer::ResumeElsewhere : AfterTransfer::TryElsewhere;
  }
  if (!end.succeeded && FallBackToWhole(id)) return AfterTransfer::FetchWhole;
  End(id, false);
  return keep ? AfterTransfer::KeepPartial : AfterTransfer::Discard;
}

void DownloadStage::UnpackEnded(std::size_t id, bool installed, bool contentFault) {
  File& file = files_[id];
  ReleaseFollower(file);
  // A delta that does not install would not on any place: no place is to blame.
  if (!installed && FallBackToWhole(id)) return;
  if (!installed && contentFault) {
    const std::size_t place = file.legs[Index(file.arrived)].place;
    places_.Failed(place, MirrorChoice::Failure::Content);
    MarkTried(file, place);
    if (TryElsewhere(id)) return;
  }
  End(id, installed);
}

std::string DownloadStage::ServedName(std::size_t id) const {
  std::string name(queued_.Name(id));
  const std::optional<DeltaRoute>& route = DeltaOf(id);
  return route ? DeltaName(name, route->hops[files_[id].hop]) : name + ".lzma";
}

std::string DownloadStage::DownloadName(std::size_t id, Leg leg) const {
  return ServedName(id) + (leg == Leg::Second ? kSecondMark : "");
}

std::string DownloadStage::UnpackName(std::size_t id) const {
  return DownloadName(id, files_[id].arrived);
}

void DownloadStage::End(std::size_t id, bool installed) {
  File& file = files_[id];
  file.state = installed ? FileState::Installed : FileState::Failed;
  ReleaseNameOnceStopped(id);
  if (!installed) anyFailed_ = true;
  ++ended_;
}

void DownloadStage::ReleaseNameOnceStopped(std::size_t id) {
  const File& file = files_[id];
  const bool ended = file.state == FileState::Installed || file.state == FileState::Failed;
  // A stopped transfer or a follower still writes until its end: a namesake must not write
  // beside it.
  if (ended && !file.legs[0].running && !file.legs[1].running && !file.follower) {
    busy_.erase(SameFileKey(queued_.Name(id)));
  }
}

bool DownloadStage::FallBackToWhole(std::size_t id) {
  File& file = files_[id];
  std::optional<DeltaRoute>* route = DeltaSlot(id);
  if (route == nullptr || !*route || cancelled_()) return false;
  route->reset();
  file.hop = 0;
  // The .lzma is another body: no place has failed it yet.
  file.tried = 0;
  file.state = FileState::FallBack;
  again_.push_back(id);
  return true;
}

bool DownloadStage::LastChance(std::size_t id, Leg leg) {
  File& file = files_[id];
  const File::Transfer& transfer = file.legs[Index(leg)];
  // One that had its retries there, or a place left, is no chance.
  if (cancelled_() || !transfer.servedElsewhere || places_.Left(transfer.place)) return false;
  file.lastChance = transfer.place;
  file.state = FileState::Elsewhere;
  again_.push_back(id);
  return true;
}

bool DownloadStage::TryElsewhere(std::size_t id) {
  File& file = files_[id];
  if (cancelled_() || !places_.Choose(Tried(file))) return false;
  file.state = FileState::Elsewhere;
  again_.push_back(id);
  return true;
}

}  // namespace kestrune
