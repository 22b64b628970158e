// Feeds arbitrary bytes to the keys document reader, the signature splitter and a launcher's
// walk over keys documents. The input up to its first "untrusted comment:" is the document,
// the rest its signatures, checked against a fixed root, so that seeds signed by that key reach
// the walk. KeysRefused is the one expected failure; anything else escaping, or a sanitizer
// report, is a finding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sign/KeysChain.h"
#include "sign/KeysDocument.h"
#include "sign/Minisign.h"

namespace {

// The key of the seeds in corpus/keys (the unencrypted secret key corpus/sign/secret-key-clear).
constexpr std::string_view kSeedRoot = "RWQg0qkCuyWJ1SeMfwbcZJ70BOgFAJCRGGsJQI8l+36sn1lxaHzMBEc6";

template <typename Run>
void Try(Run run) {
  try {
    run();
  } catch (const kestrune::KeysRefused&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = std::min(input.find("untrusted comment:"), input.size());
  const kestrune::SignedKeys file{std::string(input.substr(0, split)),
                                  std::string(input.substr(split))};

  Try([&] {
    const kestrune::KeysDocument document = kestrune::ParseKeysDocument(file.document);
    const std::string text = kestrune::FormatKeysDocument(document);
    if (kestrune::FormatKeysDocument(kestrune::ParseKeysDocument(text)) != text) __builtin_trap();
    kestrune::CountRootSignatures(document.roots, file.signatures, file.document, document.serial);
  });
  Try([&] {
    // Every document of the walk is this one; past the third there is none.
    const kestrune::FetchKeys fetch = [&](std::uint64_t serial) {
      if (serial > 3) throw kestrune::KeysRefused(kestrune::KeysRefused::Kind::Malformed, "none");
      return file;
    };
    kestrune::UpdateKeys({{std::string(kSeedRoot)}, 1, 0}, std::nullopt, fetch, 0);
    kestrune::UpdateKeys({{std::string(kSeedRoot)}, 1, 0}, file.document, fetch, 0);
  });
  for (const std::string_view signature : kestrune::minisign::SplitSignatures(input)) {
    try {
      kestrune::minisign::SignatureKeyId(signature);
    } catch (const kestrune::minisign::SignatureError&) {
    }
  }
  try {
    const std::int64_t seconds = kestrune::ParseKeysDate(input);
    if (kestrune::FormatKeysDate(seconds) != input) __builtin_trap();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
