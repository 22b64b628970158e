/*
 * Keeps this run's counters for each place and picks the place of the next fetch. Choose estimates
 * for each candidate the time a further transfer takes, its transfers in flight plus one divided
 * by its pace, and takes the smallest. Started and Ended bracket each transfer, Delivered feeds
 * the pace, and Failed decides when a place is left.
 */
#include "MirrorChoice.h"

#include <algorithm>

namespace kestrune {

MirrorChoice::MirrorChoice(std::vector<std::string> folders) {
  places_.reserve(folders.size());
  for (std::string& folder : folders) places_.push_back(Place{std::move(folder)});
}

double MirrorChoice::Pace(const Place& place, double bestKnown) {
  // A transfer of a few bytes says little of the pace; ask for a sample worth timing.
  constexpr std::int64_t kSampleBytes = 64 * 1024;
  // Below 64 KiB delivered, a place counts as fast as the best one known, so a new place is tried
  // rather than starved.
  if (place.bytes < kSampleBytes) return bestKnown;
  // Busy time is held to at least 1 ms: 131072 bytes in 0 ms read as 131072 / 0.001 = 131,072,000
  // bytes per second.
  const double seconds = std::max(place.busy.count(), std::chrono::milliseconds::rep{1}) / 1000.0;
  return static_cast<double>(place.bytes) / seconds;
}

std::optional<std::size_t> MirrorChoice::Choose(const std::vector<bool>& tried) const {
  const auto isTried = [&tried](std::size_t i) { return i < tried.size() && tried[i]; };
  const bool anyStays =
      std::any_of(places_.begin(), places_.end(), [](const Place& place) { return !place.left; });
  // Starting at 1.0 means that while no place has a pace, each has pace 1 and a time of inFlight +
  // 1: places with 0 and 2 in flight give 1 and 3, and the first wins.
  double bestKnown = 1.0;
  for (const Place& place : places_) bestKnown = std::max(bestKnown, Pace(place, 0.0));
  const bool anyAnswered = AnyAnswered();
  std::optional<std::size_t> best;
  double bestTime = 0;
  for (std::size_t i = 0; i < places_.size(); ++i) {
    const Place& place = places_[i];
    // Left places are skipped only while some place stays; once all are left, the untried ones
    // still serve.
    if (isTried(i) || (anyStays && place.left)) continue;
    // A place that has not answered the transfers it has while another place has answered is
    // chosen only when no other is left.
    const bool silent = !place.answered && place.inFlight > 0 && anyAnswered;
    // The time a further transfer there takes, shared with those in flight.
    const double time = (place.inFlight + 1) / (silent ? 1e-9 : Pace(place, bestKnown));
    // Strict less keeps the earlier place on a tie.
    if (!best || time < bestTime) {
      best = i;
      bestTime = time;
    }
  }
  return best;
}

void MirrorChoice::Started(std::size_t place) {
  ++places_[place].inFlight;
}

void MirrorChoice::Ended(std::size_t place) {
  --places_[place].inFlight;
}

void MirrorChoice::Answered(std::size_t place) {
  places_[place].answered = true;
}

void MirrorChoice::Delivered(std::size_t place, std::int64_t bytes,
                             std::chrono::milliseconds took) {
  Place& p = places_[place];
  p.answered = true;
  p.failuresInRow = 0;
  p.bytes += bytes;
  p.busy += took;
}

bool MirrorChoice::Failed(std::size_t place, Failure failure) {
  Place& p = places_[place];
  // A place already left is not counted again, so true comes back only once per place.
  if (p.left) return false;
  ++p.failuresInRow;
  const bool silentStranger = failure == Failure::Silent && !p.answered && AnyAnswered();
  // A Refused failure leaves a place only after kFailuresToLeave in a row, and Delivered sets that
  // count back to zero.
  p.left = failure == Failure::Content || silentStranger || p.failuresInRow >= kFailuresToLeave;
  return p.left;
}

std::optional<double> MirrorChoice::SecondsAtBestPace(std::int64_t bytes) const {
  double best = 0;
  for (const Place& place : places_) best = std::max(best, Pace(place, 0.0));
  // Pace with 0 as the fallback gives 0 to every place under the sample size, so none comes back
  // then.
  if (best <= 0) return std::nullopt;
  return static_cast<double>(bytes) / best;
}

bool MirrorChoice::AnyAnswered() const {
  return std::any_of(places_.begin(), places_.end(),
                     [](const Place& place) { return place.answered; });
}

}  // namespace kestrune
