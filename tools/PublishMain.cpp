// kestrune-publish: the command-line front of the publisher.

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "KeysFolder.h"
#include "Platform.h"
#include "PublishCommandLine.h"
#include "PublishFiles.h"
#include "PublishReport.h"
#include "PublishUpload.h"
#include "Publisher.h"
#include "SigningKeys.h"

namespace {

using kestrune::PublishError;

// Says why a command failed other than by refusing; exit code 1.
int Failed(const std::exception& error) {
  // Used for exceptions other than PublishError; no --help pointer follows.
  std::fprintf(stderr, "kestrune-publish: %s\n", error.what());
  return 1;
}

// kestrune-publish keygen ...: exit code 0, 1 (refused or failed) or 2 (bad usage).
int RunKeygen(const kestrune::KeygenCommand& c) {
  try {
    std::optional<std::string> passphrase;
    // An unencrypted key asks for no passphrase; passphrase stays nullopt.
    if (!c.unencrypted) passphrase = kestrune::ObtainPassphrase(c.passphraseFile, true);
    const std::string line = kestrune::GenerateKeyFiles(c.publicFile, c.secretFile, passphrase);
    // The key line is printed as the build option for a launcher that checks this key.
    std::printf("public key %s, secret key %s (%s)\n-DKESTRUNE_PUBLIC_KEY=%s\n",
                c.publicFile.c_str(), c.secretFile.c_str(),
                c.unencrypted ? "unencrypted" : "encrypted with the passphrase", line.c_str());
    return 0;
  } catch (const PublishError& error) {
    std::fprintf(stderr, "kestrune-publish: %s\n", error.what());
    // Unlike Refused, keygen prints no pointer to --help, even for bad options.
    return error.kind() == PublishError::Kind::BadOptions ? 2 : 1;
  } catch (const std::exception& error) {
    return Failed(error);
  }
}

// Says why a run was refused or failed; exit code 2 for bad options, else 1.
int Refused(const PublishError& error) {
  std::fprintf(stderr, "kestrune-publish: %s\n", error.what());
  // Only bad options get the --help pointer and exit code 2.
  if (error.kind() == PublishError::Kind::BadOptions) {
    std::fputs("(kestrune-publish --help explains)\n", stderr);
    return 2;
  }
  return 1;
}

// kestrune-publish upload ...: exit code 0, 1 (failed) or 2 (no patch set to upload).
int RunUpload(const kestrune::UploadCommand& c) {
  try {
    kestrune::Upload(c.outDir, c.remotes);
    return 0;
  } catch (const PublishError& error) {
    // Upload's PublishError goes through Refused, so its BadOptions kind gives exit code 2.
    return Refused(error);
  } catch (const std::exception& error) {
    return Failed(error);
  }
}

// The documents a keys command reads, besides the one it writes.
std::optional<kestrune::KeysDocument> PreviousKeys(const kestrune::KeysCommand& c) {
  const auto outDir = kestrune::PathOfU8(c.outDir);
  // Every action but init edits the newest document of the existing chain.
  if (c.action != kestrune::KeysAction::Init) return kestrune::ReadKeysChain(outDir);
  // init refuses a folder that holds keys documents already, so it never starts a second chain.
  if (kestrune::HoldsKeys(outDir)) {
    throw PublishError(PublishError::Kind::Refused,
                       kestrune::Quoted(outDir) +
                           " holds keys documents already; init makes the first (keys show "
                           "tells the newest)");
  }
  return std::nullopt;
}

// kestrune-publish keys ...: exit code 0, 1 (refused or failed) or 2 (bad usage).
int RunKeys(const kestrune::KeysCommand& c) {
  try {
    // One moment serves both the date checks and the write, so they cannot disagree about today.
    const std::int64_t now = kestrune::UnixSecondsNow();
    // show reads the chain only; it reads no key files and writes nothing.
    if (c.action == kestrune::KeysAction::Show) {
      const kestrune::KeysDocument newest = kestrune::ReadKeysChain(kestrune::PathOfU8(c.outDir));
      std::printf("%sto build launchers with:\n%s\n", kestrune::DescribeKeys(newest).c_str(),
                  kestrune::RootBuildOptions(newest).c_str());
      return 0;
    }
    // A missing --threshold becomes 0, which SetRoots refuses for init and rotate-root; the other
    // actions ignore the threshold.
    kestrune::KeysChange change{c.action, {}, c.threshold.value_or(0), {}, c.expires, c.keyExpires};
    // The key files are read before the chain, so a bad key file is refused before the output
    // folder is looked at.
    for (const std::string& file : c.rootFiles) {
      change.roots.push_back(kestrune::ReadPublicKeyFile(file));
    }
    for (const std::string& file : c.signingKeyFiles) {
      change.signingKeys.push_back(kestrune::ReadPublicKeyFile(file));
    }
    const std::optional<kestrune::KeysDocument> previous = PreviousKeys(c);
    const kestrune::KeysDocument next = kestrune::NextKeysDocument(previous, change, now);
    // Only once the document stands: a refused change asks for no passphrase.
    std::vector<kestrune::RootSigner> signers;
    for (const std::string& file : c.signWith) {
      // Each secret key gets its own prompt, naming its file.
      signers.push_back({file, kestrune::LoadSecretKey(file, [&] {
                           return kestrune::ObtainPassphrase(c.passphraseFile, false,
                                                             "Passphrase of " + file + ": ");
                         })});
    }
    kestrune::WriteKeysDocument(kestrune::PathOfU8(c.outDir), previous, next, signers, now);
    std::printf("keys document %llu written: %s/%llu.xml and %s\n",
                static_cast<unsigned long long>(next.serial), kestrune::kKeysArchive,
                static_cast<unsigned long long>(next.serial), kestrune::kKeysPath);
    // Only init prints the build options, since only it sets the first roots.
    if (c.action == kestrune::KeysAction::Init) {
      std::printf("%s\n", kestrune::RootBuildOptions(next).c_str());
    }
    return 0;
  } catch (const PublishError& error) {
    return Refused(error);
  } catch (const std::exception& error) {
    return Failed(error);
  }
}

// A publish run: exit code 0, 1 (refused or failed) or 2 (bad options).
int RunPublish(kestrune::PublishCommand c) {
  // Checked once, it decides both the progress output and the newline that ends it.
  const bool terminal = platform::StderrIsTerminal();
  try {
    // Before any packing: a wrong passphrase costs no time.
    if (!c.signKeyFile.empty()) {
      c.options.signingKey = kestrune::LoadSecretKey(c.signKeyFile, [&] {
        return kestrune::ObtainPassphrase(c.passphraseFile, false,
                                          "Passphrase of " + c.signKeyFile + ": ");
      });
    }
    const kestrune::PublishSummary s = terminal
                                           ? kestrune::Publish(c.options, kestrune::PrintProgress)
                                           : kestrune::Publish(c.options);
    // Ends the progress line, so the summary starts on a line of its own.
    if (terminal) std::fputs("\n", stderr);
    kestrune::PrintSummary(c.options, s);
    kestrune::PrintWarnings(c.options, s);
    return 0;
  } catch (const PublishError& error) {
    // The same newline comes before the error message, so it is not appended to the progress line.
    if (terminal) std::fputs("\n", stderr);
    return Refused(error);
  } catch (const std::exception& error) {
    if (terminal) std::fputs("\n", stderr);
    std::fprintf(stderr, "kestrune-publish: %s\n", error.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A subcommand is recognised only as the first argument; anything else, including no arguments,
  // is parsed as a publish run.
  if (argc > 1 && std::string(argv[1]) == "keygen") {
    auto keygen = kestrune::ParseKeygenCommand(argc, argv);
    if (const int* exitCode = std::get_if<int>(&keygen)) return *exitCode;
    return RunKeygen(std::get<kestrune::KeygenCommand>(keygen));
  }
  if (argc > 1 && std::string(argv[1]) == "upload") {
    auto upload = kestrune::ParseUploadCommand(argc, argv);
    if (const int* exitCode = std::get_if<int>(&upload)) return *exitCode;
    return RunUpload(std::get<kestrune::UploadCommand>(upload));
  }
  if (argc > 1 && std::string(argv[1]) == "keys") {
    auto keys = kestrune::ParseKeysCommand(argc, argv);
    if (const int* exitCode = std::get_if<int>(&keys)) return *exitCode;
    return RunKeys(std::get<kestrune::KeysCommand>(keys));
  }
  auto publish = kestrune::ParsePublishCommand(argc, argv);
  if (const int* exitCode = std::get_if<int>(&publish)) return *exitCode;
  return RunPublish(std::move(std::get<kestrune::PublishCommand>(publish)));
}
