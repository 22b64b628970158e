#pragma once
// The life of every queued file through the download stage: handed out, fetched, unpacked,
// ended; or, when its delta fails, back to its .lzma and fetched again; or, when a place (the
// patchListFolder or a mirror) fails it, fetched again from the next. When no file waits for a
// connection, a .lzma that a slow place holds up may be fetched a second time from another place
// known to answer, beside the first transfer, into a file of its own: the first to arrive is
// unpacked, the other stopped. A large .lzma may be followed: unpacked by a follower while its
// first transfer brings it, the follower's work used only when that transfer arrives first;
// else it is unpacked once downloaded. It decides what to fetch next, from where, and what each
// event means for its file; the worker drives it with the events of its transfers, unpack threads
// and followers and does what it is told. No transfer, file or thread here.
//
// Worker thread only, except DeltaOf, ServedName and UnpackName of a file being unpacked, which
// an unpack thread may read: they change only in the events of that file's own transfers or
// unpacking.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DeltaRoute.h"
#include "MirrorChoice.h"
#include "PatchEntry.h"
#include "PatchList.h"

namespace kestrune {

// The files to come by deltas, each with its route, by queued id in increasing order.
using DeltaChoices = std::vector<std::pair<std::size_t, DeltaRoute>>;

class DownloadStage {
 public:
  using Clock = std::chrono::steady_clock;

  // A file's transfers: its first, and the second that may run beside it.
  enum class Leg { First, Second };

  // A file's first transfer runs at least this long, and twice what its .lzma would take at the
  // best pace known, before a second may join it.
  static constexpr std::chrono::seconds kSecondAfter{2};
  // A .lzma at least this large is followed: below it, its download costs less than a thread.
  static constexpr std::uint64_t kFollowFrom = std::uint64_t{8} << 20;

  enum class FileState {
    Queued,     // not handed out yet
    Fetching,   // handed out: its transfer is on its way
    Unpacking,  // downloaded: waits for, or runs on, an unpack thread
    NextStep,   // a step of its route arrived: the next hop waits to be handed out
    FallBack,   // its delta failed: its .lzma waits to be handed out
    Elsewhere,  // a place failed it: it waits to be handed out for the next
    Installed,
    Failed,
  };

  // What the worker does with a file whose transfer ended.
  enum class AfterTransfer {
    Unpack,    // hand it to the unpack threads
    Followed,  // its follower unpacks it: accept what it followed
    // Hand it to the unpack threads once its follower ended (FollowerEnded): the transfer that
    // arrived is not the one followed.
    AwaitFollower,
    FetchWhole,   // drop the route's downloads: the .lzma is handed out later
    NextStep,     // keep the step's download for the unpacking: the route's next hop comes
    Discard,      // the file failed: drop what was downloaded
    KeepPartial,  // the file failed: keep the partial for a later run to resume
    // The file is handed out again for another place, with what was downloaded dropped, or
    // with the partial kept to be resumed there.
    TryElsewhere,
    ResumeElsewhere,
  };

  // How a transfer ended.
  struct TransferEnd {
    Leg leg = Leg::First;
    bool succeeded = false;
    // The failure leaves a partial a later attempt may resume.
    bool worthResuming = false;
    // What the place is to blame for; none when the failure would be the same anywhere (a full
    // disk, a Cancel).
    std::optional<MirrorChoice::Failure> placeFault{};
    std::int64_t bytes = 0;  // body bytes received
  };

  // The most places (the patchListFolder and the mirrors) a stage takes.
  static constexpr std::size_t kMostPlaces = 64;

  // `queued` (which must outlive the stage) by queued line, with the deltas chosen for some
  // (the others come as their .lzma). Fresh files are handed out while fewer than `backlog`
  // downloaded files wait for an unpack thread; up to `followers` files are followed at once.
  // `cancelled` tells whether the run was cancelled: a delta that fails then is not replaced.
  // `places` learns of every transfer's end and picks the place of each hand-out; throws
  // std::invalid_argument for more than kMostPlaces.
  DownloadStage(const QueuedFiles& queued, DeltaChoices deltas, std::size_t backlog,
                std::size_t followers, std::function<bool()> cancelled, MirrorChoice& places);

  // The next file to fetch, now in state Fetching, with its place chosen; none for now. Files
  // whose delta or place failed come first (once no transfer of theirs runs), then the queued
  // ones in their order; a queued file waits while a namesake (the same name in another letter
  // case or with the other separator) is between hand-out and end, as both would write the same
  // temporaries.
  std::optional<std::size_t> HandOut(std::size_t unpackWaiting);
  // When HandOut has nothing and fewer than the backlog wait for an unpack thread: a file whose
  // first transfer a slow place holds up (see kSecondAfter), its second transfer now to be fetched
  // from the best other place that has answered, which PlaceOf tells; none for now. A .lzma only,
  // and one second transfer per hand-out.
  std::optional<std::size_t> HandOutSecond(std::size_t unpackWaiting, Clock::time_point now);
  // A file handed out that cannot be fetched (its name, entry or folders refuse it): failed.
  void Refused(std::size_t id);
  // Whether the file just handed out, about to be fetched, is followed: a .lzma of kFollowFrom
  // bytes or more, while fewer than `followers` are. From now on a follower runs for it, until
  // its end (UnpackEnded with its verdict, or FollowerEnded).
  bool Follow(std::size_t id);

  // Counts the transfers in flight.
  void TransferStarted(std::size_t id, Leg leg, Clock::time_point now);
  // A successful answer's head came for the file.
  void TransferAnswered(std::size_t id, Leg leg);
  // A success after a Cancel is not unpacked, nor is a step of a route before its last hop
  // arrived. A followed file's first transfer arriving first
  // is Followed; its second one, AwaitFollower. A failure the place is to blame for sends the
  // file to the next place, while one is left that has not failed it; when none is, a transfer
  // that had no retries for having another place to go (ServedElsewhere) goes back to its own
  // place once, with them. While the file's other transfer runs, a failure only drops its own
  // download; the first success is unpacked, and the worker stops the other transfer
  // (OtherRunning), whose end then drops its download (and, when it had not answered in
  // kSecondAfter, counts against its place as silent).
  AfterTransfer TransferEnded(std::size_t id, const TransferEnd& end, Clock::time_point now);
  bool OtherRunning(std::size_t id, Leg leg) const;
  // An unpacking ended, or a follower's with its verdict. A route that did not install sends the
  // file back to its .lzma, blaming no place; a .lzma whose content did not pass (`contentFault`)
  // to the next place, its own left.
  void UnpackEnded(std::size_t id, bool installed, bool contentFault);
  // A follower ended without a verdict. True when the file is now to be handed to the unpack
  // threads: its download arrived meanwhile.
  bool FollowerEnded(std::size_t id);

  FileState State(std::size_t id) const { return files_[id].state; }
  // The route the file comes by; none for its .lzma.
  const std::optional<DeltaRoute>& DeltaOf(std::size_t id) const;
  // The hop of its route being fetched, or the last once all arrived.
  std::size_t Hop(std::size_t id) const { return files_[id].hop; }
  // The name the server has what is fetched now under: the hop's delta's, or its name + ".lzma".
  std::string ServedName(std::size_t id) const;
  // What the transfer writes, beside the target: ServedName, with a mark of its own for a
  // second transfer, so that no two transfers write one file.
  std::string DownloadName(std::size_t id, Leg leg) const;
  // The download to unpack: that of the transfer that arrived first.
  std::string UnpackName(std::size_t id) const;
  Leg Arrived(std::size_t id) const { return files_[id].arrived; }
  // The place of the file's transfer under way (one of `places`).
  std::size_t PlaceOf(std::size_t id, Leg leg = Leg::First) const;
  // Whether another place was left for the file, as the transfer was handed out, should it fail:
  // then the transfer is not retried, nor waits for a busy place.
  bool ServedElsewhere(std::size_t id, Leg leg = Leg::First) const;
  std::size_t InFlight() const { return inFlight_; }
  // Files installed or failed so far; the total bar steps once per file.
  std::size_t EndedCount() const { return ended_; }
  bool AllEnded() const { return ended_ == files_.size(); }
  bool AnyFailed() const { return anyFailed_; }

 private:
  // Small: a stage holds one for every queued file. Its name and sizes are the queue's.
  struct File {
    struct Transfer {
      Clock::time_point started{};
      std::uint8_t place = 0;
      bool running = false;
      bool answered = false;  // a successful answer's head came
      bool servedElsewhere = false;
    };
    Transfer legs[2];
    FileState state = FileState::Queued;
    std::uint64_t tried = 0;       // by place, a bit: those that failed what it is served as
    bool secondHandedOut = false;  // since the last hand-out
    Leg arrived = Leg::First;      // the transfer whose download is unpacked
    // The place it goes back to, with retries, when no other is left.
    std::optional<std::uint8_t> lastChance;
    // A follower runs for its first transfer: it writes beside the target until it ends.
    bool follower = false;
    std::uint8_t hop = 0;  // of its route
  };

  void End(std::size_t id, bool installed);
  // Back to the .lzma when the file came by a route and the run goes on.
  bool FallBackToWhole(std::size_t id);
  // To the next place when one is left for it and the run goes on.
  bool TryElsewhere(std::size_t id);
  // Back to the place of the transfer `leg` that failed without retries, when it is not left.
  bool LastChance(std::size_t id, Leg leg);
  // The follower of the file ended.
  void ReleaseFollower(File& file);
  // The best place known to answer that the file has not tried nor runs a transfer at.
  std::optional<std::size_t> RacePlace(const File& file) const;
  // Frees the file's name for a namesake once it ended and no transfer of it runs.
  void ReleaseNameOnceStopped(std::size_t id);
  // Where a hand-out goes: the choice of `places_`, else the first place not `tried`.
  std::size_t ChoosePlace(const std::vector<bool>& tried) const;
  // The file's `tried` as `places_` takes it: a flag by place.
  std::vector<bool> Tried(const File& file) const;
  // `tried` with the places of the file's transfers under way.
  std::vector<bool> TriedOrBusy(const File& file) const;
  static void MarkTried(File& file, std::size_t place) { file.tried |= std::uint64_t{1} << place; }
  // Whether the file's first transfer has run long enough for a second.
  bool HeldUp(std::size_t id, Clock::time_point now) const;
  std::optional<DeltaRoute>* DeltaSlot(std::size_t id);
  // What the places learn of a transfer's end.
  void TellPlaces(File& file, const TransferEnd& end, Clock::time_point now);

  const QueuedFiles& queued_;
  std::vector<File> files_;
  // The files that came by a route, by id in increasing order; a route that failed is reset.
  // Only ever changed in place: an unpack thread may look up another file's meanwhile.
  std::vector<std::pair<std::size_t, std::optional<DeltaRoute>>> deltas_;
  const std::size_t backlog_;
  const std::size_t followers_;
  std::size_t following_ = 0;  // files with a follower
  const std::function<bool()> cancelled_;
  std::size_t nextQueued_ = 0;
  MirrorChoice& places_;
  // Files back from a failed delta or place, or on to their route's next hop, handed out before
  // any queued one.
  std::deque<std::size_t> again_;
  // The keys of the files between their hand-out and their end.
  std::set<std::string> busy_;
  std::size_t inFlight_ = 0;
  // The files whose first transfer runs: those HandOutSecond looks at.
  std::set<std::size_t> firstRunning_;
  std::size_t ended_ = 0;
  bool anyFailed_ = false;
};

}  // namespace kestrune
