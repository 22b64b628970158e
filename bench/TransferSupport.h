#pragma once
// What the transfer benchmarks share: patch sets published once and kept in BenchDir(), their
// Settings.xml pointed at the server of the run, the console launcher and the reference tools
// run as children, and the interleaved comparison of both.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "MeasuredChild.h"

namespace kestrune::bench {

// KESTRUNE_BENCH_ROUNDS, default 3.
int Rounds();
// KESTRUNE_BENCH_TRANSFERS when set (a caller's override for every comparison), else `fallback`.
int TransfersAsked(int fallback = 0);

// The base URL the patch sets are published with; each benchmark points Settings.xml at its
// own server by replacing it (PointSettingsAt).
inline constexpr const char* kPlaceholderBase = "http://127.0.0.1:1";

std::string Quote(const std::filesystem::path& path);
void WriteText(const std::filesystem::path& path, const std::string& text);

// A patch set published by kestrune-publish (with `preset`), made once and kept in BenchDir():
// `make` writes the release into the folder it is given, which is removed once published.
std::filesystem::path Published(const std::string& name, const std::string& preset,
                                const std::function<void(const std::filesystem::path&)>& make);

// The set "small": 2 000 files of 4-16 KiB in 20 folders.
inline constexpr int kSmallFiles = 2000;
std::filesystem::path SmallFiles();

// The set "big": 200 files of 2.5 MB (500 MB) of GameLikeBytes, published with "-0", its
// files/ read once so that they sit in the page cache.
inline constexpr int kBigFiles = 200;
inline constexpr std::uint64_t kBigFilesBytes = 500'000'000;
std::filesystem::path BigFiles();

// The set `name`: `count` files of 4 to 300 bytes in folders of 500, published with "-0".
std::filesystem::path ManyTinyFiles(const std::string& name, int count);

// Removes the files below `folder` whose names end in `extension` (".kept": the kept lists).
void RemoveKept(const std::filesystem::path& folder, const std::string& extension);

// Serves the set's Settings.xml, kept as BenchDir() / (name + "-Settings.xml"), with its URLs
// at `base` (any scheme), asking for `transfers` at once when not zero, with `elements` (whole
// lines) added to its root.
void PointSettingsAt(const std::filesystem::path& www, const std::string& name,
                     const std::string& base, int transfers = 0, const std::string& elements = "");

// The files/ names of a set, as "sub/name.lzma".
std::vector<std::string> PackedNames(const std::filesystem::path& www);
std::size_t CountFiles(const std::filesystem::path& root);
// What nginx sent, in all, of the URIs that begin with `prefix`, by an access log of
// "$body_bytes_sent $uri" lines.
std::uint64_t BytesSent(const std::filesystem::path& log, const std::string& prefix);

// One start of `executable` in `game`, headless, its per-user folder game + "-config"; `env`
// adds to the usual variables. Output goes to game + ".out" and ".err".
MeasuredRun Start(const std::filesystem::path& game, const std::string& settingsHost,
                  const std::map<std::string, std::string>& env = {},
                  const std::string& executable = KESTRUNE_CONSOLE_UPDATER);
// Whether `run` in `game` ended with every file updated; says on stdout what it ended with
// otherwise.
bool Updated(const MeasuredRun& run, const std::filesystem::path& game);
// One patch run of the console launcher in a fresh game folder and per-user store.
MeasuredRun Ours(const std::string& settingsHost, const std::filesystem::path& game,
                 const std::string& executable = KESTRUNE_CONSOLE_UPDATER,
                 const std::map<std::string, std::string>& env = {});
// A shell command at the worker's niceness, in a fresh folder `theirs`.
MeasuredRun Theirs(const std::string& command, const std::filesystem::path& theirs);

// curl fetching every file in one process (so over one connection, kept alive), then xz
// unpacking them one after the other.
std::string CurlThenXz(const std::filesystem::path& www, const std::string& base,
                       const std::filesystem::path& scratch);
// aria2c with `jobs` downloads at a time and its `options`, then xz unpacking two at a time
// (both cores).
std::string Aria2ThenXz(const std::filesystem::path& www, const std::string& base,
                        const std::filesystem::path& scratch, int jobs,
                        const std::string& options = "");

struct Reference {
  std::string label;
  std::string command;
  std::vector<double> seconds;
};

// Alternates our run and each reference, then prints the medians and the ratios. `ourRun`
// starts before each of our runs and, once it has ended, returns a note on it.
void Compare(benchmark::State& state, const std::string& title, const std::string& settingsHost,
             std::vector<Reference> references, std::size_t expectedFiles,
             const std::function<std::function<std::string()>()>& ourRun = {});

}  // namespace kestrune::bench
