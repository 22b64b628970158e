#pragma once
// The places that serve the files of one patch set (the settings' patchListFolder first, then its
// mirrors) and what this run has learnt of each: which answer, which keep failing, how fast each
// delivers. It picks the place of every fetch; no transfer here. Worker thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

class MirrorChoice {
 public:
  // Failures in a row after which a place is left for the rest of the run.
  static constexpr int kFailuresToLeave = 3;

  // How a fetch from a place failed.
  enum class Failure {
    Silent,   // no answer: refused or broken connections, time-outs
    Refused,  // an answer that is no success (a 404, a 5xx)
    Content,  // the body was not what the patch list vouches for
  };

  // `folders` in their order of preference; at least one.
  explicit MirrorChoice(std::vector<std::string> folders);

  std::size_t Count() const { return places_.size(); }
  const std::string& Folder(std::size_t place) const { return places_[place].folder; }

  // The place for the next fetch of a file that failed already at those `tried` marks (indexed
  // by place; shorter means untried): of those untried and not left, the one that should end a
  // further transfer first, by its transfers in flight and the pace it delivered at; ties go to
  // the earlier. A place that has not answered the transfers it has, while another place has
  // answered, comes last. When every place is left, the untried ones serve all the same. None
  // when the file has no place left to go.
  std::optional<std::size_t> Choose(const std::vector<bool>& tried) const;

  // A transfer from `place` begins, and ends (whatever its outcome).
  void Started(std::size_t place);
  void Ended(std::size_t place);
  // A successful answer's head came from `place`.
  void Answered(std::size_t place);
  // A transfer from `place` delivered `bytes` in `took`.
  void Delivered(std::size_t place, std::int64_t bytes, std::chrono::milliseconds took);
  // A fetch from `place` failed, or what it delivered failed its checks. A place is left at once
  // when it delivered a body that failed (whatever else it serves is suspect), or at its first
  // silent failure when it never answered and another place has; any place after
  // kFailuresToLeave failures in a row. Returns whether `place` was left by this failure.
  bool Failed(std::size_t place, Failure failure);

  bool Left(std::size_t place) const { return places_[place].left; }
  bool HasAnswered(std::size_t place) const { return places_[place].answered; }
  // Whether a successful answer came from any place.
  bool AnyAnswered() const;
  // The seconds one transfer of `bytes` takes at the best pace a place delivered at; none while
  // no place has delivered enough to tell.
  std::optional<double> SecondsAtBestPace(std::int64_t bytes) const;

 private:
  struct Place {
    std::string folder;
    int inFlight = 0;
    bool answered = false;
    bool left = false;
    int failuresInRow = 0;
    std::int64_t bytes = 0;             // delivered by its successful transfers
    std::chrono::milliseconds busy{0};  // the time those transfers took, summed
  };

  // Bytes per second of one transfer from the place; the best pace known for a place that has
  // not delivered yet, so that every place gets its chance.
  static double Pace(const Place& place, double bestKnown);

  std::vector<Place> places_;
};

}  // namespace kestrune
