// ThreadForDownLoad's status line and bars. Steps that would not move a bar by a whole pixel are
// not handed over at once: a scan of many small files would spend its time in hand-overs.
#include <cmath>
#include <cstdlib>
#include <utility>

#include "ThreadManager.h"

namespace kestrune {

void ThreadForDownLoad::Show(std::function<void()> step) {
  if (!preload) Synchronize(std::move(step));
}

void ThreadForDownLoad::ShowStatusText() {
  const std::string text = status;
  Show([this, &text] { launcher.SetStatusText(text); });
}

void ThreadForDownLoad::RefreshStatusLabel() {
  Show([this] { launcher.ShowStatus(); });
}

void ThreadForDownLoad::SetStatus(PatchMessage message, const std::string& suffix) {
  if (auto text = PatchText(launcher.getLanguage(), message)) status = *text + suffix;
}

void ThreadForDownLoad::ShowBar(Bar bar, float width, float& shown, bool force) {
  if (!force && std::floor(width) == std::floor(shown)) return;
  Show([this, bar, width] { launcher.SetBarWidth(bar, width); });
  shown = width;
}

void ThreadForDownLoad::ResetTotalBar() {
  totalWidth_ = 0;
  ShowBar(Bar::Total, totalWidth_, totalShown_, true);
}

void ThreadForDownLoad::ResetFileBar() {
  fileWidth_ = 0;
  ShowBar(Bar::File, fileWidth_, fileShown_, true);
}

void ThreadForDownLoad::ResetBars() {
  ResetFileBar();
  ResetTotalBar();
}

void ThreadForDownLoad::StepTotalBar() {
  if (totalWidth_ > kBarWidth) return;
  totalWidth_ = static_cast<float>(totalWidth_ + totalprogressV);
  ShowBar(Bar::Total, totalWidth_, totalShown_, false);
}

void ThreadForDownLoad::FlushTotalBar() {
  if (totalWidth_ != totalShown_) ShowBar(Bar::Total, totalWidth_, totalShown_, true);
}

void ThreadForDownLoad::UpdateFileBar() {
  if (fileprogressM == 0) return;
  fileWidth_ = static_cast<float>(fileprogressV / (fileprogressM / kBarWidth));
  ShowBar(Bar::File, fileWidth_, fileShown_, false);
}

void ThreadForDownLoad::HttpWorkBegin(std::int64_t expectedTotal) {
  fileprogressM = static_cast<double>(expectedTotal);
  transferShown_ = 0;
  ResetFileBar();
}

void ThreadForDownLoad::HttpWork(std::int64_t count) {
  fileprogressV = static_cast<double>(count);
  const float before = fileShown_;
  UpdateFileBar();
  // The byte count travels with each bar step, or every 256 KiB when no length was announced,
  // for views that show bytes and rate.
  if (fileShown_ != before || (fileprogressM == 0 && count - transferShown_ >= 256 * 1024)) {
    transferShown_ = count;
    const auto expected = static_cast<std::int64_t>(fileprogressM);
    Show([this, count, expected] { launcher.ShowTransfer(count, expected); });
  }
}

void ThreadForDownLoad::HttpWorkEnd() {
  ResetFileBar();
}

void ThreadForDownLoad::TransferProgress(std::int64_t received, std::int64_t expected) {
  fileprogressV = static_cast<double>(received);
  fileprogressM = static_cast<double>(expected);
  const float before = fileShown_;
  if (expected == 0) {
    // Nothing in flight announced a length: an empty bar rather than one left over.
    if (fileWidth_ != 0) ResetFileBar();
  } else {
    UpdateFileBar();
  }
  // As HttpWork; the sum falls back whenever a transfer leaves it.
  if (fileShown_ != before ||
      (expected == 0 && std::llabs(received - transferShown_) >= 256 * 1024)) {
    transferShown_ = received;
    Show([this, received, expected] { launcher.ShowTransfer(received, expected); });
  }
}
void ThreadForDownLoad::ShowWaiting(std::chrono::milliseconds pause) {
  if (pause < std::chrono::seconds(1)) return;
  const LanguageTexts* texts = TextsOf(launcher.getLanguage());
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(pause).count();
  SetStatus(PatchMessage::Waiting,
            std::to_string(seconds) + std::string(texts ? texts->seconds : ""));
  ShowStatusText();
}

}  // namespace kestrune
