#include "record/DiagnosticRecord.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "Platform.h"
#include "http/HttpError.h"

namespace kestrune::record {

namespace {

constexpr std::string_view kRunMark = "=== ";
constexpr std::size_t kMaxLineBytes = 2048;

// What a run may write of each kind: the last of the bound is kept for failures, and the very
// last for outcomes, so that a run that fetched a great many files still says why and how it
// ended.
std::size_t BoundFor(Kind kind) {
  switch (kind) {
    case Kind::Outcome:
      return kMaxRunBytes;
    case Kind::Failure:
      return kMaxRunBytes - 8 * 1024;
    default:
      return kMaxRunBytes - 32 * 1024;
  }
}

struct State {
  std::mutex mutex;
  std::string path;
  // Held by the one launcher that trims the record; others only append their runs to it.
  platform::FileLock keeper;
  platform::File file;
  std::size_t runBytes = 0;
  bool cut = false;
  Listener listener;
};

State& TheRecord() {
  static State state;
  return state;
}

std::string Now() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// The kind's word, padded to the widest, so that the texts line up.
std::string Label(Kind kind) {
  std::string label(KindName(kind));
  label.resize(7, ' ');
  return label;
}

void AppendHex(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 15];
}

// One line: control characters escaped (C1 ones, U+0080 to U+009F, too: a terminal would act
// on them), other UTF-8 text kept, cut at kMaxLineBytes before a whole character with "...".
std::string OneLine(std::string_view text) {
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (line.size() >= kMaxLineBytes) {
      // Inside a character: its first bytes go too.
      if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
        while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) {
          line.pop_back();
        }
        if (!line.empty()) line.pop_back();
      }
      return line + "...";
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (byte == '\r' && next == '\n') {
      line += ": ";
      ++i;
    } else if (byte < 0x20 || byte == 0x7F) {
      AppendHex(line, byte);
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      AppendHex(line, byte);
      AppendHex(line, next);
      ++i;
    } else {
      line += static_cast<char>(byte);
    }
  }
  return line;
}

// At most the last `limit` bytes of the file at `path`; empty when there is none.
std::string ReadTail(const std::string& path, std::uint64_t limit) {
  platform::File file;
  try {
    file = platform::File::OpenRead(path, platform::File::Share::ReadWrite);
  } catch (const platform::SystemError&) {
    return {};
  }
  const std::uint64_t size = file.Size();
  if (size > limit) file.Seek(size - limit);
  std::string text;
  char buffer[64 * 1024];
  for (std::size_t n; text.size() < limit && (n = file.Read(buffer, sizeof buffer)) > 0;) {
    text.append(buffer, n);
  }
  return text;
}

// The last `runs` runs of `text`, each from its mark line; anything before the first mark
// (a part of a run, or a file that is no record) is dropped.
std::string LastRuns(const std::string& text, std::size_t runs) {
  std::vector<std::size_t> marks;
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, kRunMark.size(), kRunMark) == 0) marks.push_back(at);
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (marks.empty() || runs == 0) return {};
  std::string kept = text.substr(marks[marks.size() > runs ? marks.size() - runs : 0]);
  if (kept.back() != '\n') kept += '\n';
  return kept;
}

// Under the lock: into the file, within the run's bound.
void Store(State& state, Kind kind, const std::string& line) {
  if (!state.file.isOpen()) return;
  std::string bytes;
  if (state.runBytes + line.size() <= BoundFor(kind)) {
    bytes = line;
  } else if (!state.cut) {
    state.cut = true;
    bytes = Now() + " " + Label(Kind::Step) +
            " the rest of this run's lines are left out, but for failures and outcomes: a run "
            "keeps at most " +
            std::to_string(kMaxRunBytes / 1024) + " KiB\n";
  } else {
    return;
  }
  try {
    state.file.Write(bytes.data(), bytes.size());
    state.runBytes += bytes.size();
  } catch (...) {
    // A full disk or a removed folder: the run goes on without its record.
    state.file = platform::File();
  }
}

std::string ReasonOf(const std::exception_ptr& error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    if (e.kind() == HttpError::Kind::Protocol && e.status() > 0) {
      // The status line as the server sent it, after its protocol name.
      const std::string line = e.what();
      const std::size_t blank = line.find(' ');
      return "HTTP " + Excerpt(blank == std::string::npos ? line : line.substr(blank + 1), 120);
    }
    return OneLine(e.what());
  } catch (const std::exception& e) {
    return OneLine(e.what());
  } catch (...) {
    return "an unknown error";
  }
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Fetch:
      return "fetch";
    case Kind::Check:
      return "check";
    case Kind::Step:
      return "step";
    case Kind::Failure:
      return "FAILED";
    case Kind::Outcome:
      return "outcome";
  }
  return "";
}

void Begin(const std::string& folder, const std::string& header) noexcept {
  State& state = TheRecord();
  std::lock_guard lock(state.mutex);
  state.file = platform::File();
  state.keeper = platform::FileLock();
  state.runBytes = 0;
  state.cut = false;
  try {
    state.path = platform::ChildPath(folder, kFileName);
    // A second launcher (another game folder, or one refused as a second instance) appends to
    // what the first one writes, rather than replace the file under it.
    state.keeper = platform::FileLock::Acquire(state.path + ".lock", std::chrono::milliseconds(0));
    if (state.keeper.isLocked()) {
      // Read from the end: a record grown by some other hand is not read whole.
      const std::string kept =
          LastRuns(ReadTail(state.path, kKeptRuns * (kMaxRunBytes + 1024)), kKeptRuns - 1);
      platform::ReplaceFileContents(state.path, kept);
    }
    state.file = platform::File::OpenForAppend(state.path);
    const std::string mark = std::string(kRunMark) + Now() + " " + OneLine(header) + "\n";
    state.file.Write(mark.data(), mark.size());
  } catch (...) {
    // No record this run; the run itself is none the worse.
    state.file = platform::File();
  }
}

void End() noexcept {
  State& state = TheRecord();
  std::lock_guard lock(state.mutex);
  state.file = platform::File();
  state.keeper = platform::FileLock();
}

void Write(Kind kind, std::string_view text) noexcept {
  try {
    State& state = TheRecord();
    const std::string line = OneLine(text);
    std::lock_guard lock(state.mutex);
    if (state.listener) {
      try {
        state.listener(kind, line);
      } catch (...) {
        // An echo that fails (a closed console) is not the run's failure.
      }
    }
    Store(state, kind, Now() + " " + Label(kind) + " " + line + "\n");
  } catch (...) {
    // Out of memory, or a lock the system refused: this line is lost, nothing else.
  }
}

void SetListener(Listener listener) {
  State& state = TheRecord();
  std::lock_guard lock(state.mutex);
  state.listener = std::move(listener);
}

std::string Excerpt(std::string_view bytes, std::size_t limit) {
  std::string out;
  for (const char c : bytes) {
    if (out.size() >= limit) return out + "...";
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || byte == '\\') {
      AppendHex(out, byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string UrlForRecord(std::string_view url) {
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  const bool cut = rest.size() < url.size();
  std::string out;
  const std::size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    out = std::string(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    const std::size_t authorityEnd = std::min(rest.find('/'), rest.size());
    const std::size_t at = rest.substr(0, authorityEnd).rfind('@');
    if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  out += rest;
  return Excerpt(out, 300) + (cut ? "?..." : "");
}

std::string Reason(const std::exception_ptr& error) noexcept {
  try {
    return ReasonOf(error);
  } catch (...) {
    return {};  // out of memory: no text to be had
  }
}

}  // namespace kestrune::record
