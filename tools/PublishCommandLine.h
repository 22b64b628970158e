#pragma once
// kestrune-publish's command line: what a publish run and keygen are asked to do.

#include <string>
#include <variant>

#include "Publisher.h"

namespace kestrune {

// What a publish command line asks for.
struct PublishCommand {
  PublishOptions options;
  std::string signKeyFile;     // --sign; empty: the run is not signed
  std::string passphraseFile;  // --passphrase-file
};

// What `kestrune-publish keygen ...` asks for.
struct KeygenCommand {
  bool unencrypted = false;
  std::string passphraseFile;
  std::string publicFile;
  std::string secretFile;
};

// The publish run the command line asks for, or the exit code when it ends here: 0 after the
// usage text (--help) went to the standard output, 2 after a usage error went to the standard
// error with a pointer to --help.
std::variant<PublishCommand, int> ParsePublishCommand(int argc, char** argv);

// Likewise for `kestrune-publish keygen ...`, its arguments after argv[1].
std::variant<KeygenCommand, int> ParseKeygenCommand(int argc, char** argv);

}  // namespace kestrune
