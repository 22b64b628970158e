#pragma once
// Small helpers shared by the test binaries: a scratch folder, whole-file I/O, and the host's
// tools (sha256sum, xz, python3, openssl) as independent oracles.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
extern "C" char** environ;
#endif

namespace kestrune::test {

// Where scratch folders go: the system's temporary directory; under Wine a folder of the Linux
// host's (Z:\tmp), so that the host's tools and nginx see the same files by HostPath.
std::filesystem::path ScratchBase();

// `path` as the host's tools see it: itself on POSIX; under Wine the Linux path of the file.
std::string HostPath(const std::filesystem::path& path);

// Debian's own interpreter, not whichever python3 comes first on the PATH (an older one may
// lack what the oracles use).
inline constexpr char kHostPython3[] = "/usr/bin/python3";

// `text` as one argument of the host's shell, whatever it holds (spaces, quotes).
inline std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// What `command` (run by the host's /bin/sh) writes to its standard output; empty when it
// cannot start. Under Wine the test program starts the Linux shell itself.
std::string CommandOutput(const std::string& command);

// The exit status of `command` run by the host's /bin/sh, its output discarded; -1 when it
// cannot start.
int CommandStatus(const std::string& command);

// Whether the caller's `name` stays out of the code under test and the children a test starts:
// the launcher's settings (KESTRUNE_PUBLIC_KEY replaces the built-in key of a test build, for
// one), and Qt's platform and scaling, which the window's pixels depend on. A test sets those
// it means itself.
inline bool CallersSetting(const std::string& name) {
  // The benchmarks' own settings are the caller's to give, and no launcher reads them.
  if (name.starts_with("KESTRUNE_BENCH_")) return false;
  return name.starts_with("KESTRUNE_") || name == "QT_QPA_PLATFORM" || name == "QT_SCALE_FACTOR" ||
         name == "QT_FONT_DPI";
}

// Each test program drops them from its own environment as it starts.
inline const bool kCallersSettingsDropped = [] {
#ifdef _WIN32
  char** const env = _environ;
#else
  char** const env = environ;
#endif
  std::vector<std::string> names;
  for (char** e = env; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (CallersSetting(name)) names.push_back(name);
  }
  for (const std::string& name : names) {
#ifdef _WIN32
    _putenv_s(name.c_str(), "");  // an empty value removes it
#else
    ::unsetenv(name.c_str());
#endif
  }
  return true;
}();

// A path from UTF-8 text, and back: on Windows std::filesystem reads a narrow string in the
// ANSI code page, which cannot hold every name (Cyrillic ones, for instance).
inline std::filesystem::path Utf8Path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A fresh folder under ScratchBase(), removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    auto base = ScratchBase();
    for (;;) {
      path_ = base / ("kestrune-test-" + std::to_string(seed()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The UTF-8 path of `name` inside.
  std::string file(const std::string& name) const { return Utf8(path_ / Utf8Path(name)); }

 private:
  std::filesystem::path path_;
};

// `path` is UTF-8, as the code under test takes it.
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(Utf8Path(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write test file " + path);
}

// `size` reproducible pseudo-random bytes; a different `seed` gives different bytes.
inline std::string Bytes(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(Utf8Path(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read test file " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The CRC-32 of the file at `path` as the patch list writes it, computed by Python's zlib, not
// by the code under test.
inline std::string IndependentCrc(const std::string& path) {
  std::string out = CommandOutput(
      std::string(kHostPython3) +
      " -c 'import sys,zlib; "
      "print(\"%08X\" % (zlib.crc32(open(sys.argv[1],\"rb\").read()) & 0xFFFFFFFF))' '" +
      HostPath(Utf8Path(path)) + "'");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The SHA-256 of the file at `path` as the publisher writes it, computed by sha256sum.
inline std::string IndependentSha256(const std::string& path) {
  return CommandOutput("sha256sum '" + HostPath(Utf8Path(path)) + "' | cut -c1-64 | tr -d '\\n'");
}

// The lines of `text`, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kestrune::test
