#pragma once
// The life of every queued file through the download stage: handed out, fetched, unpacked,
// ended; or, when its delta fails, back to its .lzma and fetched again; or, when a place (the
// patchListFolder or a mirror) fails it, fetched again from the next. It decides what to fetch
// next, from where, and what each event means for its file; the worker drives it with the events
// of its transfers and unpack threads and does what it is told. No transfer, file or thread here.
//
// Worker thread only, except DeltaOf and ServedName of a file being unpacked, which an unpack
// thread may read: a file's delta changes only in the events of that file's own transfer or
// unpacking.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MirrorChoice.h"
#include "PatchEntry.h"

namespace kestrune {

class DownloadStage {
 public:
  enum class FileState {
    Queued,     // not handed out yet
    Fetching,   // handed out: its transfer is on its way
    Unpacking,  // downloaded: waits for, or runs on, an unpack thread
    FallBack,   // its delta failed: its .lzma waits to be handed out
    Elsewhere,  // a place failed it: it waits to be handed out for the next
    Installed,
    Failed,
  };

  // What the worker does with a file whose transfer ended.
  enum class AfterTransfer {
    Unpack,       // hand it to the unpack threads
    FetchWhole,   // drop the delta's download: the .lzma is handed out later
    Discard,      // the file failed: drop what was downloaded
    KeepPartial,  // the file failed: keep the partial for a later run to resume
    // The file is handed out again for another place, with what was downloaded dropped, or
    // with the partial kept to be resumed there.
    TryElsewhere,
    ResumeElsewhere,
  };

  // How a transfer ended.
  struct TransferEnd {
    bool succeeded = false;
    // The failure leaves a partial a later attempt may resume.
    bool worthResuming = false;
    // What the place is to blame for; none when the failure would be the same anywhere (a full
    // disk, a Cancel).
    std::optional<MirrorChoice::Failure> placeFault{};
    std::int64_t bytes = 0;  // body bytes received
  };

  // `queued` by queued line, each with the delta chosen for it (none: its .lzma). Fresh files
  // are handed out while fewer than `backlog` downloaded files wait for an unpack thread.
  // `cancelled` tells whether the run was cancelled: a delta that fails then is not replaced.
  // `places` learns of every transfer's end and picks the place of each hand-out.
  DownloadStage(const std::vector<PatchEntry>& queued,
                std::vector<std::optional<PatchDelta>> deltas, std::size_t backlog,
                std::function<bool()> cancelled, MirrorChoice& places);

  // The next file to fetch, now in state Fetching, with its place chosen; none for now. Files
  // whose delta or place failed come first, then the queued ones in their order; a queued file
  // waits while a namesake (the same name in another letter case or with the other separator) is
  // between hand-out and end, as both would write the same temporaries.
  std::optional<std::size_t> HandOut(std::size_t unpackWaiting);
  // A file handed out that cannot be fetched (its name, entry or folders refuse it): failed.
  void Refused(std::size_t id);

  // Counts the transfers in flight.
  void TransferStarted(std::size_t id);
  // A successful answer's head came for the file.
  void TransferAnswered(std::size_t id);
  // A success after a Cancel is not unpacked. A failure the place is to blame for sends the
  // file to the next place, while one is left that has not failed it.
  AfterTransfer TransferEnded(std::size_t id, const TransferEnd& end);
  // An unpacking ended. A delta that did not install sends the file back to its .lzma; a .lzma
  // whose content did not pass (`contentFault`) to the next place, as a failed transfer.
  void UnpackEnded(std::size_t id, bool installed, bool contentFault = false);

  FileState State(std::size_t id) const { return files_[id].state; }
  const std::optional<PatchDelta>& DeltaOf(std::size_t id) const { return files_[id].delta; }
  // The name the server has the file under: its delta's, or its name + ".lzma".
  std::string ServedName(std::size_t id) const;
  // The place of the file's fetch under way (one of `places`).
  std::size_t PlaceOf(std::size_t id) const { return files_[id].place; }
  // Whether another place is left for the file should its fetch under way fail there.
  bool ServedElsewhere(std::size_t id) const;
  std::size_t InFlight() const { return inFlight_; }
  // Files installed or failed so far; the total bar steps once per file.
  std::size_t EndedCount() const { return ended_; }
  bool AllEnded() const { return ended_ == files_.size(); }
  bool AnyFailed() const { return anyFailed_; }

 private:
  struct File {
    std::string name;
    std::string sameFileKey;
    std::optional<PatchDelta> delta;
    FileState state = FileState::Queued;
    std::size_t place = 0;
    std::vector<bool> tried;  // by place: those that failed what the file is served as
    std::chrono::steady_clock::time_point started{};
  };

  void End(std::size_t id, bool installed);
  // Back to the .lzma when the file came by a delta and the run goes on.
  bool FallBackToWhole(std::size_t id);
  // To the next place when one is left for it and the run goes on.
  bool TryElsewhere(std::size_t id);
  // Where a hand-out goes: the choice of `places_`, else the first place not `tried`.
  std::size_t ChoosePlace(const std::vector<bool>& tried) const;

  std::vector<File> files_;
  const std::size_t backlog_;
  const std::function<bool()> cancelled_;
  std::size_t nextQueued_ = 0;
  MirrorChoice& places_;
  // Files back from a failed delta or place, handed out before any queued one.
  std::deque<std::size_t> again_;
  // The keys of the files between their hand-out and their end.
  std::set<std::string> busy_;
  std::size_t inFlight_ = 0;
  std::size_t ended_ = 0;
  bool anyFailed_ = false;
};

}  // namespace kestrune
