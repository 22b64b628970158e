// kestrune-publish: the command-line front of the publisher.

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "Platform.h"
#include "PublishCommandLine.h"
#include "PublishReport.h"
#include "PublishUpload.h"
#include "Publisher.h"
#include "SigningKeys.h"

namespace {

using kestrune::PublishError;

// kestrune-publish keygen ...: exit code 0, 1 (refused or failed) or 2 (bad usage).
int RunKeygen(const kestrune::KeygenCommand& c) {
  try {
    std::optional<std::string> passphrase;
    if (!c.unencrypted) passphrase = kestrune::ObtainPassphrase(c.passphraseFile, true);
    const std::string line = kestrune::GenerateKeyFiles(c.publicFile, c.secretFile, passphrase);
    std::printf("public key %s, secret key %s (%s)\n-DKESTRUNE_PUBLIC_KEY=%s\n",
                c.publicFile.c_str(), c.secretFile.c_str(),
                c.unencrypted ? "unencrypted" : "encrypted with the passphrase", line.c_str());
    return 0;
  } catch (const PublishError& error) {
    std::fprintf(stderr, "kestrune-publish: %s\n", error.what());
    return error.kind() == PublishError::Kind::BadOptions ? 2 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kestrune-publish: %s\n", error.what());
    return 1;
  }
}

// Says why a run was refused or failed; exit code 2 for bad options, else 1.
int Refused(const PublishError& error) {
  std::fprintf(stderr, "kestrune-publish: %s\n", error.what());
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
    return Refused(error);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kestrune-publish: %s\n", error.what());
    return 1;
  }
}

// A publish run: exit code 0, 1 (refused or failed) or 2 (bad options).
int RunPublish(kestrune::PublishCommand c) {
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
    if (terminal) std::fputs("\n", stderr);
    kestrune::PrintSummary(c.options, s);
    kestrune::PrintWarnings(c.options, s);
    return 0;
  } catch (const PublishError& error) {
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
  auto publish = kestrune::ParsePublishCommand(argc, argv);
  if (const int* exitCode = std::get_if<int>(&publish)) return *exitCode;
  return RunPublish(std::move(std::get<kestrune::PublishCommand>(publish)));
}
