#pragma once
// What the console front end makes of its command line before it fetches or writes anything.

#include <cstdint>
#include <optional>
#include <string>

namespace kestrune {

struct ConsoleArguments {
  enum class Action {
    Run,     // the update, as without arguments
    Help,    // print the usage and nothing else
    Refuse,  // print `error` and the usage hint; exit code kConsoleUsageError
  };
  Action action = Action::Run;
  std::string error;
  bool verbose = false;  // every line of the diagnostic record on stderr too
  // --max-rate: the download rate cap to keep for this run and later ones, in bytes per second
  // (0: none).
  std::optional<std::int64_t> maxRate{};
};

inline constexpr int kConsoleUsageError = 2;

// `rawCommandLine` as platform::RawCommandLine gives it: the arguments after the program name,
// joined by blanks. Known: --help (or -h, /?), --verbose (or -v), --max-rate RATE (or
// --max-rate=RATE; RATE as http::ParseRate takes it) and the launcher's own -client, the options
// in any letter case.
ConsoleArguments ParseConsoleArguments(const std::string& rawCommandLine);

// The text of --help for the program `program`.
std::string ConsoleUsage(const std::string& program);

}  // namespace kestrune
