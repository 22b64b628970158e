#include "DownloadStage.h"

#include <utility>

#include "PatchNames.h"

namespace kestrune {

DownloadStage::DownloadStage(const std::vector<PatchEntry>& queued,
                             std::vector<std::optional<PatchDelta>> deltas, std::size_t backlog,
                             std::function<bool()> cancelled, MirrorChoice& places)
    : backlog_(backlog), cancelled_(std::move(cancelled)), places_(places) {
  files_.reserve(queued.size());
  for (std::size_t id = 0; id < queued.size(); ++id) {
    File file;
    file.name = queued[id].filename;
    file.sameFileKey = SameFileKey(file.name);
    if (id < deltas.size()) file.delta = std::move(deltas[id]);
    files_.push_back(std::move(file));
  }
}

std::optional<std::size_t> DownloadStage::HandOut(std::size_t unpackWaiting) {
  std::optional<std::size_t> id;
  if (!again_.empty()) {
    // Still busy from its first hand-out.
    id = again_.front();
    again_.pop_front();
  } else if (nextQueued_ < files_.size() && unpackWaiting < backlog_) {
    const std::string& key = files_[nextQueued_].sameFileKey;
    if (busy_.count(key) != 0) return std::nullopt;
    busy_.insert(key);
    id = nextQueued_++;
  } else {
    return std::nullopt;
  }
  File& file = files_[*id];
  file.state = FileState::Fetching;
  file.place = ChoosePlace(file.tried);
  return id;
}

std::size_t DownloadStage::ChoosePlace(const std::vector<bool>& tried) const {
  if (const std::optional<std::size_t> place = places_.Choose(tried)) return *place;
  // Those it has not tried were left since it was sent on: it gets its last chance at one.
  for (std::size_t place = 0; place < places_.Count(); ++place) {
    if (place >= tried.size() || !tried[place]) return place;
  }
  return 0;
}

bool DownloadStage::ServedElsewhere(std::size_t id) const {
  std::vector<bool> tried = files_[id].tried;
  tried.resize(places_.Count());
  tried[files_[id].place] = true;
  return places_.Choose(tried).has_value();
}

void DownloadStage::Refused(std::size_t id) {
  End(id, false);
}

void DownloadStage::TransferStarted(std::size_t id) {
  ++inFlight_;
  places_.Started(files_[id].place);
  files_[id].started = std::chrono::steady_clock::now();
}

void DownloadStage::TransferAnswered(std::size_t id) {
  places_.Answered(files_[id].place);
}

DownloadStage::AfterTransfer DownloadStage::TransferEnded(std::size_t id, const TransferEnd& end) {
  --inFlight_;
  File& file = files_[id];
  places_.Ended(file.place);
  if (end.succeeded) {
    places_.Delivered(file.place, end.bytes,
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - file.started));
    if (!cancelled_()) {
      file.state = FileState::Unpacking;
      return AfterTransfer::Unpack;
    }
  } else if (end.placeFault) {
    places_.Failed(file.place, *end.placeFault);
  }
  // A delta is never resumed: its file is fetched whole instead, or elsewhere.
  const bool keep = !end.succeeded && end.worthResuming && !file.delta;
  if (!end.succeeded && end.placeFault && TryElsewhere(id)) {
    return keep ? AfterTransfer::ResumeElsewhere : AfterTransfer::TryElsewhere;
  }
  if (!end.succeeded && FallBackToWhole(id)) return AfterTransfer::FetchWhole;
  End(id, false);
  return keep ? AfterTransfer::KeepPartial : AfterTransfer::Discard;
}

void DownloadStage::UnpackEnded(std::size_t id, bool installed, bool contentFault) {
  if (!installed && contentFault) places_.Failed(files_[id].place, MirrorChoice::Failure::Content);
  if (!installed && FallBackToWhole(id)) return;
  if (!installed && contentFault && TryElsewhere(id)) return;
  End(id, installed);
}

std::string DownloadStage::ServedName(std::size_t id) const {
  const File& file = files_[id];
  return file.delta ? DeltaName(file.name, file.delta->from) : file.name + ".lzma";
}

void DownloadStage::End(std::size_t id, bool installed) {
  File& file = files_[id];
  busy_.erase(file.sameFileKey);
  file.state = installed ? FileState::Installed : FileState::Failed;
  if (!installed) anyFailed_ = true;
  ++ended_;
}

bool DownloadStage::FallBackToWhole(std::size_t id) {
  File& file = files_[id];
  if (!file.delta || cancelled_()) return false;
  file.delta.reset();
  // The .lzma is another body: no place has failed it yet.
  file.tried.clear();
  file.state = FileState::FallBack;
  again_.push_back(id);
  return true;
}

bool DownloadStage::TryElsewhere(std::size_t id) {
  File& file = files_[id];
  if (cancelled_()) return false;
  file.tried.resize(places_.Count());
  file.tried[file.place] = true;
  if (!places_.Choose(file.tried)) return false;
  file.state = FileState::Elsewhere;
  again_.push_back(id);
  return true;
}

}  // namespace kestrune
