#include "ConsoleArguments.h"

#include <sstream>

#include "StartupRules.h"
#include "http/AsciiText.h"
#include "record/DiagnosticRecord.h"

namespace kestrune {

ConsoleArguments ParseConsoleArguments(const std::string& rawCommandLine) {
  ConsoleArguments parsed;
  std::istringstream words(rawCommandLine);
  for (std::string word; words >> word;) {
    const std::string option = http::LowerAscii(word);
    if (option == "--help" || option == "-h" || option == "/?") {
      parsed.action = ConsoleArguments::Action::Help;
    } else if (option == "--verbose" || option == "-v") {
      parsed.verbose = true;
    } else if (!IsClientCommandLine(word)) {
      // Refused before anything runs: a mistyped option must not start a real update here.
      return {ConsoleArguments::Action::Refuse, "unknown option '" + word + "'"};
    }
  }
  return parsed;
}

std::string ConsoleUsage(const std::string& program) {
  return "Usage: " + program +
         " [--verbose] [--help]\n"
         "Brings the game in the current folder up to date with its publisher's release, as\n"
         "the launcher's window does. The status lines go to the standard output; messages,\n"
         "the reasons of failures and (on a terminal) the progress to the standard error.\n"
         "Each run is also written to the diagnostic record, " +
         std::string(record::kFileName) +
         ",\n"
         "beside the launcher's per-user settings.\n"
         "\n"
         "  -v, --verbose  print every line of the record: each fetch, check and step\n"
         "  -h, --help     print this text and do nothing else\n"
         "  -client        (alone) as when the game client starts the launcher\n"
         "\n"
         "Exit status: 0 updated or up to date, 1 failed, 2 cancelled or a usage error.\n";
}

}  // namespace kestrune
