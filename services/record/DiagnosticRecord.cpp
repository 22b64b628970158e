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
// Outcome lines still go in past the bound, up to this much more.
constexpr std::size_t kOutcomeReserve = 8 * 1024;
constexpr std::size_t kMaxLineBytes = 2048;

struct State {
  std::mutex mutex;
  std::string path;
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

// One line: control characters escaped, UTF-8 text kept, cut at kMaxLineBytes.
std::string OneLine(std::string_view text) {
  std::string line;
  for (std::size_t i = 0; i < text.size() && line.size() < kMaxLineBytes; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (text.substr(i, 2) == "\r\n") {
      line += ": ";
      ++i;
    } else if (byte < 0x20 || byte == 0x7F) {
      AppendHex(line, byte);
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
  const std::size_t bound = kind == Kind::Outcome ? kMaxRunBytes : kMaxRunBytes - kOutcomeReserve;
  std::string bytes;
  if (state.runBytes + line.size() <= bound) {
    bytes = line;
  } else if (!state.cut && kind != Kind::Outcome) {
    state.cut = true;
    bytes = Now() + " step    the rest of this run's lines are left out: a run keeps at most " +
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

void Begin(const std::string& folder, const std::string& header) {
  State& state = TheRecord();
  std::lock_guard lock(state.mutex);
  state.file = platform::File();
  state.path = platform::ChildPath(folder, kFileName);
  state.runBytes = 0;
  state.cut = false;
  try {
    // Read from the end: a record grown by some other hand is not read whole.
    std::string text =
        LastRuns(ReadTail(state.path, kKeptRuns * (kMaxRunBytes + 1024)), kKeptRuns - 1);
    text += std::string(kRunMark) + Now() + " " + OneLine(header) + "\n";
    platform::ReplaceFileContents(state.path, text);
    state.file = platform::File::OpenPlainForWrite(state.path);
    state.file.Seek(state.file.Size());
  } catch (...) {
    // No record this run; the run itself is none the worse.
    state.file = platform::File();
  }
}

void End() {
  State& state = TheRecord();
  std::lock_guard lock(state.mutex);
  state.file = platform::File();
}

std::string Path() {
  State& state = TheRecord();
  std::lock_guard lock(state.mutex);
  return state.path;
}

void Write(Kind kind, std::string_view text) {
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

std::string Reason(const std::exception_ptr& error) {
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

}  // namespace kestrune::record
