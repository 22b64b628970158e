/*
 * Turns the raw command line into a ConsoleArguments by splitting it on blanks and matching each
 * word, lowercased, against the known options. Help and verbose only set fields; --max-rate takes
 * its rate from the next word or from after "="; any other word must pass IsClientCommandLine. A
 * refusal returns at once with its message, so later words are never read. A rate that ParseRate
 * rejects is refused the same way, with the option put before its message.
 */
#include "ConsoleArguments.h"

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "StartupRules.h"
#include "http/AsciiText.h"
#include "http/RateText.h"
#include "record/DiagnosticRecord.h"

namespace kestrune {

namespace {

constexpr std::string_view kMaxRate = "--max-rate";

// The rate after --max-rate: the next word, or what follows "=" in `word`. Throws
// std::invalid_argument with the message for the console.
std::int64_t TakeRate(const std::string& word, std::istream& words) {
  std::string rate;
  // The word is exactly "--max-rate" in some letter case, so the rate is the next blank-separated
  // word, as in "--max-rate 5M".
  if (word.size() == kMaxRate.size()) {
    if (!(words >> rate)) {
      throw std::invalid_argument("option '" + word + "' needs a rate (e.g. 5M, 800k, 0)");
    }
  } else {
    // "--max-rate=800k" gives "800k". "--max-rate=" gives an empty rate, which ParseRate judges.
    rate = word.substr(kMaxRate.size() + 1);
  }
  try {
    return http::ParseRate(rate);
  } catch (const std::invalid_argument& e) {
    // Taken from `word` rather than the lowercased option, so "--MAX-RATE=x" is reported as the
    // player typed it.
    std::string message = word.substr(0, kMaxRate.size());
    message += ": ";
    message += e.what();
    throw std::invalid_argument(message);
  }
}

}  // namespace

ConsoleArguments ParseConsoleArguments(const std::string& rawCommandLine) {
  ConsoleArguments parsed;
  std::istringstream words(rawCommandLine);
  // Later words overwrite earlier ones, so the last --max-rate wins. Help does not stop the loop,
  // so an unknown word after it still refuses the line.
  for (std::string word; words >> word;) {
    const std::string option = http::LowerAscii(word);
    if (option == "--help" || option == "-h" || option == "/?") {
      parsed.action = ConsoleArguments::Action::Help;
    } else if (option == "--verbose" || option == "-v") {
      parsed.verbose = true;
    } else if (option == kMaxRate || option.rfind(std::string(kMaxRate) + "=", 0) == 0) {
      try {
        parsed.maxRate = TakeRate(word, words);
      } catch (const std::invalid_argument& e) {
        return {ConsoleArguments::Action::Refuse, e.what()};
      }
    } else if (!IsClientCommandLine(word)) {
      // Refused before anything runs: a mistyped option must not start a real update here.
      return {ConsoleArguments::Action::Refuse, "unknown option '" + word + "'"};
    }
  }
  return parsed;
}

std::string ConsoleUsage(const std::string& program) {
  return "Usage: " + program +
         " [--verbose] [--max-rate RATE] [--help]\n"
         "Brings the game in the current folder up to date with its publisher's release, as\n"
         "the launcher's window does. The status lines go to the standard output; messages,\n"
         "the reasons of failures and (on a terminal) the progress to the standard error.\n"
         "Each run is also written to the diagnostic record, " +
         std::string(record::kFileName) +
         ",\n"
         "beside the launcher's per-user settings.\n"
         "\n"
         "  -v, --verbose    print every line of the record: each fetch, check and step\n"
         "  --max-rate RATE  download at most RATE bytes per second in all, in this run and\n"
         "                   later ones (the window's too): 800k, 5M, 2.5M, at least 16k;\n"
         "                   0 for no limit. Until set, the publisher's suggestion applies\n"
         "  -h, --help       print this text and do nothing else\n"
         "  -client          (alone) as when the game client starts the launcher\n"
         "\n"
         "Exit status: 0 updated or up to date, 1 failed, 2 cancelled or a usage error.\n";
}

}  // namespace kestrune
