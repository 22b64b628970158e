#include "Headless.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "ConsoleArguments.h"
#include "LauncherInterface.h"
#include "MainForm.h"
#include "Platform.h"
#include "TextCatalogue.h"
#include "UiThread.h"
#include "record/DiagnosticRecord.h"

namespace kestrune {
namespace {

bool Set(const char* value) {
  return value != nullptr && *value != '\0';
}

template <class W>
bool Ended(const std::shared_ptr<W>& worker) {
  return !worker || worker->Finished();
}

// The record's failures on the console, and with --verbose all its lines, for as long as the
// view lives.
class RecordEcho {
 public:
  RecordEcho(ConsoleView& view, bool verbose) {
    record::SetListener([&view, verbose](record::Kind kind, const std::string& text) {
      if (kind == record::Kind::Failure) {
        view.ShowNote(text);
      } else if (verbose) {
        view.ShowNote(std::string(record::KindName(kind)) + ": " + text);
      }
    });
  }
  ~RecordEcho() { record::SetListener(nullptr); }
  RecordEcho(const RecordEcho&) = delete;
  RecordEcho& operator=(const RecordEcho&) = delete;
};

}  // namespace

bool WantHeadless(const char* headless, const char* display, const char* waylandDisplay) {
  if (headless != nullptr && std::string(headless) == "1") return true;
  return !Set(display) && !Set(waylandDisplay);
}

bool WantHeadless() {
  return WantHeadless(std::getenv("KESTRUNE_HEADLESS"), std::getenv("DISPLAY"),
                      std::getenv("WAYLAND_DISPLAY"));
}

int HeadlessExitCode(std::int32_t messageId) {
  switch (messageId) {
    case msgAllUpdated:
    case msgUpToDate:
      return 0;
    case msgUserCancelled:
      return 2;
    default:
      return 1;
  }
}

std::string CancellingNotice(std::int32_t language) {
  // Any language but Russian hears English.
  return std::string(TextsOrEnglish(language).cancelling);
}

void ConsoleView::ClearProgress() {
  std::lock_guard lock(mutex_);
  ClearLine();
}

void ConsoleView::ClearLine() {
  if (!drawn_) return;
  err_ << "\r\033[K" << std::flush;
  drawn_ = false;
}

void ConsoleView::ShowNote(const std::string& text) {
  std::lock_guard lock(mutex_);
  ClearLine();
  err_ << text << '\n' << std::flush;
}

void ConsoleView::SetBarWidth(Control bar, float width) {
  std::lock_guard lock(mutex_);
  (bar == Control::FileProgress ? file_ : total_) = width;
  DrawProgress();
}

void ConsoleView::SetTransferText(const std::string& text) {
  std::lock_guard lock(mutex_);
  transfer_ = text;
  DrawProgress();
}

void ConsoleView::DrawProgress() {
  if (!progress_) return;
  // Bars move per received block; a terminal needs far fewer frames.
  const auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  auto percent = [](float w) { return static_cast<int>(w * 100.0f / kBarWidth + 0.5f); };
  char file[32], total[32];
  std::snprintf(file, sizeof file, "file %3d%%", percent(file_));
  std::snprintf(total, sizeof total, "total %3d%%", percent(total_));
  err_ << '\r' << file << (transfer_.empty() ? "" : "  ") << transfer_ << "  " << total << "\033[K"
       << std::flush;
  drawn_ = true;
}

void ConsoleView::SetStatusText(const std::string& text) {
  std::lock_guard lock(mutex_);
  // The window shows a text set again as no change; a log of lines would repeat it.
  if (lastStatus_ == text) return;
  lastStatus_ = text;
  ClearLine();
  out_ << text << '\n' << std::flush;
}

void ConsoleView::ShowMessage(const std::string& text) {
  std::lock_guard lock(mutex_);
  ClearLine();
  err_ << text << '\n' << std::flush;
}

int RunHeadless() {
  const ConsoleArguments arguments = ParseConsoleArguments(platform::RawCommandLine());
  if (arguments.action == ConsoleArguments::Action::Help) {
    std::cout << ConsoleUsage(platform::ExecutableFileName()) << std::flush;
    return 0;
  }
  if (arguments.action == ConsoleArguments::Action::Refuse) {
    std::cerr << platform::ExecutableFileName() << ": " << arguments.error << "\nTry '"
              << platform::ExecutableFileName() << " --help'.\n"
              << std::flush;
    return kConsoleUsageError;
  }
  platform::CountInterrupts();
  // The record's echo writes to stderr from the workers' threads too.
  platform::IgnoreClosedOutput();
  ConsoleView view(std::cout, std::cerr, platform::StderrIsTerminal());
  const RecordEcho echo(view, arguments.verbose);
  PlainUiThread ui;
  int code = 1;
  {
    TFormUpdater form(view, ui);
    FormUpdater = &form;
    form.FormCreate();
    // After the start-up, which reads the stored cap over it; the patch worker's first step
    // waits for this thread, so no transfer starts before it.
    if (arguments.maxRate) form.SetMaxRate(*arguments.maxRate);
    bool cancelled = false;
    // A pre-load goes on after the run, as in the window, until it ends or is interrupted.
    auto ended = [&] {
      return view.closed() || (Ended(form.th) && Ended(form.thv) && Ended(form.thp));
    };
    while (!ended()) {
      ui.ServeUntil([&] { return ended() || (!cancelled && platform::InterruptCount() > 0); });
      if (!ended() && !cancelled) {
        cancelled = true;
        if (!Ended(form.th)) view.ShowMessage(CancellingNotice(form.language));
        // Serves the worker's steps until it has ended; nothing during a self-update.
        form.CancelNormalClick();
        form.StopPreload(true);
      }
    }
    // Closing the window ends the program with 0, as the windowed entry does (the client
    // start with closeUpdaterAfterStartinGame, the self-update hand-over). Read at once: a
    // self-update worker goes on setting codes after the hand-over closed the window.
    code = view.closed() ? 0 : HeadlessExitCode(form.messageId);
    FormUpdater = nullptr;
  }
  // The last steps may have drawn the bars again after the final status line.
  view.ClearProgress();
  return code;
}

}  // namespace kestrune
