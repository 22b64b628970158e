#pragma once
// kestrune-publish's command line: what a publish run, keygen, upload and keys are asked to do.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "PublishKeys.h"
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

// What `kestrune-publish upload ...` asks for.
struct UploadCommand {
  std::string outDir;
  std::vector<std::string> remotes;  // as rclone takes them, in the order given
};

// What `kestrune-publish keys ACTION OUT_DIR ...` asks for; key files as given.
struct KeysCommand {
  KeysAction action = KeysAction::Show;
  std::string outDir;
  std::vector<std::string> rootFiles;        // --root
  std::optional<std::size_t> threshold;      // --threshold
  std::vector<std::string> signingKeyFiles;  // --signing-key
  std::optional<std::int64_t> expires;       // --expires, seconds since 1970 UTC
  std::optional<std::int64_t> keyExpires;    // --key-expires
  std::vector<std::string> signWith;         // --sign-with
  std::string passphraseFile;
};

// The publish run the command line asks for, or the exit code when it ends here: 0 after the
// usage text (--help) went to the standard output, 2 after a usage error went to the standard
// error with a pointer to --help.
std::variant<PublishCommand, int> ParsePublishCommand(int argc, char** argv);

// Likewise for `kestrune-publish keygen ...`, its arguments after argv[1].
std::variant<KeygenCommand, int> ParseKeygenCommand(int argc, char** argv);

// Likewise for `kestrune-publish upload ...`, its arguments after argv[1].
std::variant<UploadCommand, int> ParseUploadCommand(int argc, char** argv);

// Likewise for `kestrune-publish keys ...`, its arguments after argv[1].
std::variant<KeysCommand, int> ParseKeysCommand(int argc, char** argv);

}  // namespace kestrune
