#pragma once
// The diagnostic record: what each run fetched, checked and decided, and why something failed,
// kept per user in one text file for a support team to ask for. The player's texts stay as
// they are; this is written beside them. Writing it never fails a run: a record that cannot
// be opened or written is simply not kept.
//
// One record per process; any thread may write to it.

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace kestrune::record {

enum class Kind {
  Fetch,    // a URL fetched, with its status or transport error
  Check,    // a signature, serial or key check; what the settings said
  Step,     // the scan's totals; the way each file took
  Failure,  // why something the player sees as an error went wrong
  Outcome,  // how a run ended, with its status code
};

// The kind's word in the record: "fetch", "check", "step", "FAILED", "outcome".
std::string_view KindName(Kind kind);

inline constexpr char kFileName[] = "KestruneUpdater.log";
// The runs kept: this one and the ones before it.
inline constexpr std::size_t kKeptRuns = 5;
// What one run may write; past it only its outcome lines are kept.
inline constexpr std::size_t kMaxRunBytes = 256 * 1024;

// Starts this run's record in `folder` (created by the caller) with the line `header`, keeping
// the last kKeptRuns - 1 runs before it. Replaces a record begun before in this process.
// While this process holds the record (a lock beside it), it alone trims it; a second launcher
// running meanwhile appends its run without trimming.
void Begin(const std::string& folder, const std::string& header) noexcept;
// Closes the record: lines written after it are only seen by the listener.
void End() noexcept;

// One line of the record, after the time and the kind; line breaks and control characters
// in `text` are escaped.
void Write(Kind kind, std::string_view text) noexcept;

// Sees every line written from now on (kind and text as given, escaped), whether or not the
// file takes it: the console's echo. Called on the writer's thread under the record's lock, one
// line at a time: it must not write to the record, nor wait for a thread that may.
using Listener = std::function<void(Kind, const std::string&)>;
void SetListener(Listener listener);

// A short excerpt of bytes that came from the network: printable ASCII kept, every other byte
// as \xNN, cut after `limit` characters with "...".
std::string Excerpt(std::string_view bytes, std::size_t limit = 80);
// `url` without what may be a secret: a user name and password, the query and the fragment.
std::string UrlForRecord(std::string_view url);
// Why `error` ended what it ended, as one line for the record: an HTTP status, a transport
// error with its number, a refused signature, or the exception's own text.
std::string Reason(const std::exception_ptr& error) noexcept;

}  // namespace kestrune::record
