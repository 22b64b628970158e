#include "PatchNames.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace kestrune {

namespace {

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The device Windows opens, not a file, for this component's base name (whatever follows the
// first dot), as its letters are written in capitals; empty for a file name.
std::string DeviceName(std::string_view part) {
  std::string_view base = part.substr(0, part.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  auto upper = [](std::string_view text) {
    std::string name(text);
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
  };
  for (const std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (SameIgnoringAsciiCase(base, device)) return upper(base);
  }
  if (base.size() < 4) return {};
  const std::string_view stem = base.substr(0, 3);
  if (!SameIgnoringAsciiCase(stem, "COM") && !SameIgnoringAsciiCase(stem, "LPT")) return {};
  const std::string_view digit = base.substr(3);
  static constexpr std::array<std::string_view, 3> kSuperscripts = {"\xC2\xB9", "\xC2\xB2",
                                                                    "\xC2\xB3"};
  const bool device =
      (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') ||
      std::find(kSuperscripts.begin(), kSuperscripts.end(), digit) != kSuperscripts.end();
  return device ? upper(base) : std::string();
}

std::string ComponentProblem(std::string_view part) {
  if (part.empty()) return "an empty component";
  if (part == "..") return "'..'";
  // Windows drops a trailing dot or blank: "a." and "a " are "a".
  if (part.back() == '.') return "a component ending in a dot";
  if (part.back() == ' ') return "a component ending in a blank";
  const std::string device = DeviceName(part);
  return device.empty() ? std::string() : "the device name " + device;
}

}  // namespace

bool IsSafePatchName(std::string_view name) {
  return PatchNameProblem(name).empty();
}

std::string PatchNameProblem(std::string_view name) {
  if (name.empty()) return "an empty name";
  if (name.front() == '\\' || name.front() == '/') return "a leading \\ or /";
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return "a control character";
    if (c == ':') return "the character ':'";
  }
  // Replacing the lock file would hand a concurrent run a fresh file to lock.
  if (SameIgnoringAsciiCase(name, kLockFileName)) {
    return "the name of the launcher's lock file, " + std::string(kLockFileName);
  }
  // What is staged there is the launcher's own; a listed file there would be swept away.
  const std::string_view first = name.substr(0, name.find_first_of("\\/"));
  if (SameIgnoringAsciiCase(first, kStageFolderName)) {
    return "the name of the launcher's staging folder, " + std::string(kStageFolderName);
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find_first_of("\\/", start);
    std::string problem = ComponentProblem(name.substr(start, end - start));
    if (!problem.empty() || end == std::string_view::npos) return problem;
    start = end + 1;
  }
}

std::string SameFileKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::string DirectoryPart(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\:");
  if (cut == std::string::npos) return {};
  if (cut == 0 || path[cut] == ':' || path[cut - 1] == ':') return path.substr(0, cut + 1);
  return path.substr(0, cut);
}

std::string LastPathComponent(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace kestrune
