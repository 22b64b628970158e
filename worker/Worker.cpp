#include "Worker.h"

#include <algorithm>

#include "Platform.h"

namespace kestrune {

Worker::Worker(LauncherInterface& launcher, std::string threadName)
    : launcher(launcher), threadName_(std::move(threadName)) {}

void Worker::Start() {
  thread_ = std::jthread([this] { ThreadMain(); });
}

void Worker::ThreadMain() {
  platform::SetCurrentThreadName(threadName_);
  try {
    platform::SetCurrentThreadLowestPriority();
  } catch (...) {
    // A normal priority is slower for the desktop, not wrong.
  }
  try {
    Execute();
  } catch (...) {
    // A worker shows its own failures; one that escapes only ends the work, never the process.
  }
  try {
    Synchronize([this] {
      try {
        EndOfWork();
      } catch (...) {
        // Nothing of it may keep the flag below from being set.
      }
    });
  } catch (...) {
    // The hand-over may be gone with the window (a broken promise); the owner still waits for
    // the flag below.
  }
  // The launcher outlives this object, whose destruction joins this thread.
  UiThread& ui = launcher.uiThread();
  // The owner may destroy this object as soon as it sees the flag: nothing of it is used after.
  finished_ = true;
  ui.Wake();
}

bool Worker::PauseUnlessTerminated(std::chrono::milliseconds pause) const {
  // In short steps: a Cancel only sets the flag, and a player waits no longer than a blink.
  constexpr std::chrono::milliseconds kStep{50};
  const auto end = std::chrono::steady_clock::now() + pause;
  while (!TerminationRequested()) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kStep));
  }
  return false;
}

void Worker::DisconnectHttp() {
  std::lock_guard<std::mutex> lock(disconnectMutex_);
  if (disconnect_) disconnect_();
}

Worker::Connection::Connection(Worker& worker, std::function<void()> disconnect) : worker_(worker) {
  std::lock_guard<std::mutex> lock(worker_.disconnectMutex_);
  worker_.disconnect_ = std::move(disconnect);
}

Worker::Connection::~Connection() {
  std::lock_guard<std::mutex> lock(worker_.disconnectMutex_);
  worker_.disconnect_ = nullptr;
}

}  // namespace kestrune
