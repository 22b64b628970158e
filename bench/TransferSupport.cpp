/*
 * Helpers the transfer benchmarks share: publishing a patch set once into a served folder,
 * rewriting its Settings.xml for one server, running our launcher and the reference tools as
 * measured child processes in fresh folders, and comparing their median times. Published keeps its
 * result behind a "published" marker file, so only the first caller makes and publishes the set.
 * PointSettingsAt must follow Published, since it reads the Settings.xml that Published moved
 * aside. Ours and Theirs each empty their folder first, and Compare alternates them round by
 * round, then prints medians and ratios and sets the benchmark's counters.
 */
#include "TransferSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "BenchSupport.h"
#include "TestSupport.h"

namespace kestrune::bench {

namespace fs = std::filesystem;

int Rounds() {
  // An unset, zero, negative or non-numeric value gives 3, since atoi returns 0 for text such as
  // "abc".
  const char* rounds = std::getenv("KESTRUNE_BENCH_ROUNDS");
  return rounds != nullptr && std::atoi(rounds) > 0 ? std::atoi(rounds) : 3;
}

int TransfersAsked(int fallback) {
  // Same rule as Rounds: only a positive value replaces fallback, so KESTRUNE_BENCH_TRANSFERS=0
  // keeps the caller's number.
  const char* asked = std::getenv("KESTRUNE_BENCH_TRANSFERS");
  return asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : fallback;
}

std::string Quote(const fs::path& path) {
  // Appended piece by piece: GCC 12 warns wrongly about prepending to a temporary.
  std::string quoted = "'";
  // Single quotes make /bin/sh take the path as one word, spaces included.
  quoted += path.string();
  quoted += "'";
  return quoted;
}

void WriteText(const fs::path& path, const std::string& text) {
  // Any earlier contents are dropped; binary mode writes the bytes unchanged.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

fs::path Published(const std::string& name, const std::string& preset,
                   const std::function<void(const fs::path&)>& make) {
  const fs::path www = BenchDir() / (name + "-www");
  // The marker is written last, after publishing succeeded, so a throw midway leaves none and the
  // next call starts over from empty folders.
  if (fs::exists(www / "published")) return www;
  const fs::path release = BenchDir() / (name + "-release");
  fs::remove_all(release);
  fs::remove_all(www);
  fs::create_directories(release);
  std::fprintf(stderr, "making the patch set %s (once)...\n", name.c_str());
  make(release);
  // Published with a placeholder base URL; PointSettingsAt later swaps in the real server.
  const std::string command = std::string(KESTRUNE_PUBLISH) + " " + Quote(release) + " " +
                              Quote(www) + " --base-url " + kPlaceholderBase + " " + preset +
                              " >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("publishing failed: " + name);
  // Kept outside www so every benchmark writes its own served copy from this one.
  fs::rename(www / "pts" / "Settings.xml", BenchDir() / (name + "-Settings.xml"));
  fs::remove_all(release);
  WriteText(www / "published", "");
  return www;
}

fs::path SmallFiles() {
  return Published("small", "", [](const fs::path& release) {
    std::mt19937 random(11);
    for (int i = 0; i < kSmallFiles; ++i) {
      // 100 files per folder: file 250 goes into the folder numbered 2.
      const fs::path dir = release / Numbered("d", i / 100);
      fs::create_directories(dir);
      // random() % 12289 is 0 to 12288, so sizes run from 4096 to 16384 bytes.
      const std::size_t size = 4096 + random() % (12 * 1024 + 1);
      WriteText(dir / Numbered("f", i, ".bin"), GameLikeBytes(random, size));
    }
  });
}

fs::path BigFiles() {
  const fs::path www = Published("big", "-0", [](const fs::path& release) {
    std::mt19937 random(7);
    for (int i = 0; i < kBigFiles; ++i) {
      WriteText(release / Numbered("f", i, ".bin"),
                GameLikeBytes(random, kBigFilesBytes / kBigFiles));
    }
  });
  // Reads every packed file once, so it sits in the page cache before the first timed run; the
  // exit status is ignored.
  std::system(("cat " + Quote(www) + "/files/* >/dev/null").c_str());
  return www;
}

fs::path ManyTinyFiles(const std::string& name, int count) {
  return Published(name, "-0", [count](const fs::path& release) {
    std::mt19937 random(5);
    for (int i = 0; i < count; ++i) {
      const fs::path dir = release / Numbered("d", i / 500);
      // The folder is made only at each 500th file, which holds because i counts up from 0; sizes
      // run from 4 to 300 bytes.
      if (i % 500 == 0) fs::create_directories(dir);
      WriteText(dir / Numbered("f", i, ".txt"), GameLikeBytes(random, 4 + random() % 297));
    }
  });
}

void RemoveKept(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> kept;
  // Paths are gathered first and removed after the walk, so nothing is removed under the running
  // iterator.
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.path().extension() == extension) kept.push_back(e.path());
  }
  for (const fs::path& path : kept) fs::remove(path);
}

void PointSettingsAt(const fs::path& www, const std::string& name, const std::string& base,
                     int transfers, const std::string& elements) {
  std::string text = test::ReadFile((BenchDir() / (name + "-Settings.xml")).string());
  const std::string from = std::string(kPlaceholderBase) + "/";
  // Each placeholder-plus-slash becomes base plus slash: the placeholder followed by /files/a.bin
  // turns into base followed by /files/a.bin.
  for (std::size_t at; (at = text.find(from)) != std::string::npos;) {
    text.replace(at, from.size(), base + "/");
  }
  std::string added = elements;
  // Zero or a negative count adds no parallelDownloads element, leaving the published default.
  if (transfers > 0) {
    // Appended piece by piece: GCC 12 warns wrongly about prepending to a temporary.
    added += "  <parallelDownloads>";
    added += std::to_string(transfers);
    added += "</parallelDownloads>\n";
  }
  // The last "</" in the text is taken as the root's closing tag; if none is found, nothing is
  // inserted.
  const std::size_t end = text.rfind("</");  // of the root element
  if (end != std::string::npos) text.insert(end, added);
  WriteText(www / "pts" / "Settings.xml", text);
}

std::vector<std::string> PackedNames(const fs::path& www) {
  std::vector<std::string> names;
  // Paths relative to files/, sorted so the reference tools get the same list in the same order
  // each time.
  for (const auto& e : fs::recursive_directory_iterator(www / "files")) {
    if (e.is_regular_file()) names.push_back(e.path().lexically_relative(www / "files").string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t CountFiles(const fs::path& root) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

std::uint64_t BytesSent(const fs::path& log, const std::string& prefix) {
  std::ifstream in(log);
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
  // Each line is read as "<bytes> <uri>", as the "sent" log format writes it; reading stops at the
  // first line that does not parse that way.
  for (std::string uri; in >> bytes >> uri;) total += uri.starts_with(prefix) ? bytes : 0;
  return total;
}

MeasuredRun Start(const fs::path& game, const std::string& settingsHost,
                  const std::map<std::string, std::string>& env, const std::string& executable) {
  // A name in env overrides these three defaults; the config goes to a sibling "<game>-config"
  // folder that callers remove.
  std::map<std::string, std::string> all = {{"KESTRUNE_HEADLESS", "1"},
                                            {"KESTRUNE_SETTINGS_HOST", settingsHost},
                                            {"XDG_CONFIG_HOME", game.string() + "-config"}};
  for (const auto& [name, value] : env) all[name] = value;
  return RunMeasured({executable}, game, all, game.string() + ".out", game.string() + ".err");
}

bool Updated(const MeasuredRun& run, const fs::path& game) {
  const std::string said = test::ReadFile(game.string() + ".out");
  // Success needs both exit code 0 and the message on stdout; otherwise the last 300 characters of
  // stdout and all of stderr are printed.
  if (run.exitCode == 0 && said.find("All files were successfully updated!") != std::string::npos) {
    return true;
  }
  std::printf("  our run ended with code %d: %s%s\n", run.exitCode,
              said.substr(said.size() > 300 ? said.size() - 300 : 0).c_str(),
              test::ReadFile(game.string() + ".err").c_str());
  return false;
}

MeasuredRun Ours(const std::string& settingsHost, const fs::path& game,
                 const std::string& executable, const std::map<std::string, std::string>& env) {
  // Fresh game and config folders make every run fetch the whole set.
  fs::remove_all(game);
  fs::remove_all(game.string() + "-config");
  fs::create_directories(game);
  const MeasuredRun run = Start(game, settingsHost, env, executable);
  // Only reports a failure; the run is returned either way.
  Updated(run, game);
  return run;
}

MeasuredRun Theirs(const std::string& command, const fs::path& theirs) {
  fs::remove_all(theirs);
  fs::create_directories(theirs);
  // Output files sit beside the folder, not in it, so CountFiles sees only what the tool fetched.
  return RunMeasured({"/usr/bin/nice", "-n", "10", "/bin/sh", "-c", command}, theirs, {},
                     theirs.string() + ".out", theirs.string() + ".err");
}

std::string CurlThenXz(const fs::path& www, const std::string& base, const fs::path& scratch) {
  std::string config;
  for (const std::string& name : PackedNames(www)) {
    // One url and output pair per packed file, so curl writes each under its own relative path.
    config += "url = \"" + base + "/files/" + name + "\"\noutput = \"" + name + "\"\n";
  }
  WriteText(scratch / "curl.config", config);
  return "curl -s --create-dirs -K " + Quote(scratch / "curl.config") +
         " && find . -name '*.lzma' | while read -r f; do"
         " xz -dc --format=lzma \"$f\" > \"${f%.lzma}\" && rm \"$f\"; done";
}

std::string Aria2ThenXz(const fs::path& www, const std::string& base, const fs::path& scratch,
                        int jobs, const std::string& options) {
  std::string input;
  for (const std::string& name : PackedNames(www)) {
    // aria2c input format: the URL line, then an indented out= option naming where to write it.
    input += base + "/files/" + name + "\n  out=" + name + "\n";
  }
  WriteText(scratch / "aria2.input", input);
  return "aria2c -q -j" + std::to_string(jobs) + " " + options +
         " --file-allocation=none --allow-overwrite=true --auto-file-renaming=false"
         " --console-log-level=error -i " +
         Quote(scratch / "aria2.input") +
         " && find . -name '*.lzma' -print0 | xargs -0 -P2 -n10 sh -c"
         " 'for f; do xz -dc --format=lzma \"$f\" > \"${f%.lzma}\" && rm \"$f\"; done' _";
}

void Compare(benchmark::State& state, const std::string& title, const std::string& settingsHost,
             std::vector<Reference> references, std::size_t expectedFiles,
             const std::function<std::function<std::string()>()>& ourRun) {
  const fs::path game = BenchDir() / "transfer-game", theirs = BenchDir() / "transfer-theirs";
  std::vector<double> ours;
  long peakKiB = 0;
  for (int round = 0; round < Rounds(); ++round) {
    // ourRun is called before our run to take a snapshot and returns a note that is called after
    // it; with no ourRun the note is empty and not printed.
    const auto note = ourRun ? ourRun() : std::function<std::string()>();
    const MeasuredRun run = Ours(settingsHost, game);
    ours.push_back(run.seconds);
    peakKiB = std::max(peakKiB, run.peakKiB);
    std::printf("  round %d: ours %.2f s (peak %ld KiB, cpu %.1f s%s)", round + 1, run.seconds,
                run.peakKiB, run.cpuSeconds, note ? (", " + note()).c_str() : "");
    fs::remove_all(game);
    for (Reference& reference : references) {
      const MeasuredRun r = Theirs(reference.command, theirs);
      reference.seconds.push_back(r.seconds);
      const std::size_t files = CountFiles(theirs);
      std::printf(", %s %.2f s", reference.label.c_str(), r.seconds);
      if (r.exitCode != 0 || files != expectedFiles) {
        std::printf(" [exit %d, %zu of %zu files]", r.exitCode, files, expectedFiles);
      }
      fs::remove_all(theirs);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  const double median = Median(ours);
  std::printf("%s: ours %.2f s, peak memory %.1f MiB", title.c_str(), median, peakKiB / 1024.0);
  for (const Reference& reference : references) {
    const double theirMedian = Median(reference.seconds);
    std::printf("; %s %.2f s, ratio %.2f", reference.label.c_str(), theirMedian,
                median / theirMedian);
    // The key is the label up to its first space or plus: "aria2c-j16+xz" gives
    // "ratio_aria2c-j16".
    state.counters["ratio_" + reference.label.substr(0, reference.label.find_first_of(" +"))] =
        median / theirMedian;
  }
  std::printf(" (medians of %d, ratio = ours / theirs)\n", Rounds());
  std::fflush(stdout);
  // The benchmark's reported time is our median alone; the reference medians appear only in the
  // printout and the ratio counters.
  state.SetIterationTime(median);
  state.counters["ours_s"] = median;
  state.counters["peak_MiB"] = peakKiB / 1024.0;
}

}  // namespace kestrune::bench
