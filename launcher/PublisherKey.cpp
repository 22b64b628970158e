/*
 * Reads the publisher's signing key, the root keys with their threshold and serial, and the
 * signature age limit from build-time macros. Only when KESTRUNE_KEY_FROM_ENV is true may
 * environment variables replace the first five. Chosen picks between the environment and the
 * built-in text, and ReadNumber parses numbers strictly.
 */
#include "PublisherKey.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#if !defined(KESTRUNE_PUBLIC_KEY) || !defined(KESTRUNE_KEY_FROM_ENV) ||          \
    !defined(KESTRUNE_MAX_SIGNATURE_AGE_DAYS) || !defined(KESTRUNE_ROOT_KEYS) || \
    !defined(KESTRUNE_ROOT_THRESHOLD) || !defined(KESTRUNE_ROOT_SERIAL)
#error "the build defines the publisher's keys and how they are taken"
#endif

namespace kestrune {

// Taken only from the build; no environment variable replaces it.
const std::int32_t kMaxSignatureAgeDays = KESTRUNE_MAX_SIGNATURE_AGE_DAYS;

namespace {
// Only test and demo builds let the environment choose whom the launcher trusts.
constexpr bool kKeyFromEnvironment = KESTRUNE_KEY_FROM_ENV;

// An unset or empty variable keeps the built-in text.
std::string Chosen(const char* variable, std::string builtIn) {
  if (kKeyFromEnvironment) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return builtIn;
}
template <typename T>
T ReadNumber(const std::string& text, T otherwise) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must read as a number: "", "12x" or a value out of range gives `otherwise`.
  return error == std::errc() && end == text.data() + text.size() ? value : otherwise;
}
}  // namespace

std::optional<std::string> PublisherKey() {
  std::string key = Chosen("KESTRUNE_PUBLIC_KEY", KESTRUNE_PUBLIC_KEY);
  if (key.empty()) return std::nullopt;
  return key;
}

std::optional<BuiltInRoots> PublisherRoots() {
  const std::string keys = Chosen("KESTRUNE_ROOT_KEYS", KESTRUNE_ROOT_KEYS);
  if (keys.empty()) return std::nullopt;
  BuiltInRoots roots;
  // Splits on commas and drops empty pieces: "a,,b," gives the roots "a" and "b".
  for (std::size_t begin = 0; begin <= keys.size();) {
    const std::size_t end = std::min(keys.find(',', begin), keys.size());
    if (end > begin) roots.roots.push_back(keys.substr(begin, end - begin));
    begin = end + 1;
  }
  // A threshold no document can meet refuses them all, rather than trusting any one root; a
  // serial that does not read, every document.
  roots.threshold = ReadNumber<std::size_t>(
      Chosen("KESTRUNE_ROOT_THRESHOLD", std::to_string(KESTRUNE_ROOT_THRESHOLD)), 0);
  // With three roots the threshold becomes 4.
  if (roots.threshold == 0) roots.threshold = roots.roots.size() + 1;
  roots.serial = ReadNumber<std::uint64_t>(
      Chosen("KESTRUNE_ROOT_SERIAL", std::to_string(KESTRUNE_ROOT_SERIAL)), UINT64_MAX);
  return roots;
}

}  // namespace kestrune
