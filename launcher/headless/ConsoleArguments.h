#pragma once
// What the console front end makes of its command line before it fetches or writes anything.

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
};

inline constexpr int kConsoleUsageError = 2;

// `rawCommandLine` as platform::RawCommandLine gives it: the arguments after the program name,
// joined by blanks. Known: --help (or -h, /?), --verbose (or -v) and the launcher's own -client,
// in any letter case.
ConsoleArguments ParseConsoleArguments(const std::string& rawCommandLine);

// The text of --help for the program `program`.
std::string ConsoleUsage(const std::string& program);

}  // namespace kestrune
