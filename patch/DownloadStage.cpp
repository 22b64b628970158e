#include "DownloadStage.h"

#include <utility>

#include "PatchNames.h"

namespace kestrune {

DownloadStage::DownloadStage(const std::vector<PatchEntry>& queued,
                             std::vector<std::optional<PatchDelta>> deltas, std::size_t backlog,
                             std::function<bool()> cancelled)
    : backlog_(backlog), cancelled_(std::move(cancelled)) {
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
  if (!fallBack_.empty()) {
    // Still busy from its first hand-out.
    id = fallBack_.front();
    fallBack_.pop_front();
  } else if (nextQueued_ < files_.size() && unpackWaiting < backlog_) {
    const std::string& key = files_[nextQueued_].sameFileKey;
    if (busy_.count(key) != 0) return std::nullopt;
    busy_.insert(key);
    id = nextQueued_++;
  } else {
    return std::nullopt;
  }
  files_[*id].state = FileState::Fetching;
  return id;
}

void DownloadStage::Refused(std::size_t id) {
  End(id, false);
}

void DownloadStage::TransferStarted(std::size_t /*id*/) {
  ++inFlight_;
}

DownloadStage::AfterTransfer DownloadStage::TransferEnded(std::size_t id, bool succeeded,
                                                          bool worthResuming) {
  --inFlight_;
  if (succeeded && !cancelled_()) {
    files_[id].state = FileState::Unpacking;
    return AfterTransfer::Unpack;
  }
  if (!succeeded && FallBackToWhole(id)) return AfterTransfer::FetchWhole;
  // A delta is never resumed: its file is fetched whole instead.
  const bool keep = !succeeded && worthResuming && !files_[id].delta;
  End(id, false);
  return keep ? AfterTransfer::KeepPartial : AfterTransfer::Discard;
}

void DownloadStage::UnpackEnded(std::size_t id, bool installed) {
  if (!installed && FallBackToWhole(id)) return;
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
  file.state = FileState::FallBack;
  fallBack_.push_back(id);
  return true;
}

}  // namespace kestrune
