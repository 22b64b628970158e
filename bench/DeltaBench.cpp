// Deltas between releases, end to end: kestrune-publish makes release 2 with deltas from
// release 1, nginx serves it, and the console launcher brings a copy of release 1 (in the page
// cache) to release 2 with the deltas and, where that takes no more than a minute or two, with
// them struck from the lists (the full .lzma path); against xdelta3 deltas of the same pairs
// fetched by curl and applied by `xdelta3 -d`. Making the deltas is measured too: the delta
// alone as the publisher makes it, the publisher making it again, and the whole publish (when
// the set was made), against `xdelta3 -e`. Printed: bytes nginx sent, wall time and peak memory
// of each, in one run. A player three releases behind comes by the list's steps and delta,
// against the size of a direct delta.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "GameLikeData.h"
#include "MeasuredChild.h"
#include "NginxServer.h"
#include "Platform.h"
#include "TestSupport.h"
#include "TransferSupport.h"

namespace kestrune::bench {
namespace {

namespace fs = std::filesystem;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// xdelta3 as the reference, two ways: with a source window (-B) over the whole old file up to
// the largest it takes (2 GiB), which alone can find data moved far, and with its default
// window (64 MiB), which finds more of what stayed in place: it sizes its tables by the window
// and misses much with a large one. Each keeps its deltas in its own folder of www.
struct Xdelta {
  const char* label;
  const char* folder;
  bool wholeFile;
};
constexpr Xdelta kXdeltas[] = {{"xdelta3", "xd", true}, {"xdelta3 (64 MiB window)", "xd64", false}};

std::vector<std::string> XdeltaWindow(const Xdelta& x, const fs::path& old) {
  if (!x.wholeFile) return {};
  return {"-B", std::to_string(std::clamp<std::uintmax_t>(
                    fs::file_size(old), std::uintmax_t{1} << 20, std::uintmax_t{1} << 31))};
}

// What a kept set was made by; a set made otherwise is made again.
constexpr const char* kMadeBy = "streamed game-like data, 4 KiB changes\n";

void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string Program(const std::string& name) {
  const std::string path = platform::FindProgram(name);
  if (path.empty()) throw std::runtime_error(name + " is not installed (scripts/install-deps)");
  return path;
}

struct Scenario {
  std::string name;
  // Writes release 1 and release 2 into the two folders; returns the changed names.
  std::function<std::vector<std::string>(const fs::path&, const fs::path&)> make;
  bool fullPath = true;  // also the launcher without deltas (minutes for the biggest file)
};

// The files of one scenario, kept in BenchDir() across runs; the player goes from release 1
// to `targetFolder`.
struct Case {
  explicit Case(const std::string& scenario, const std::string& targetFolder = "release2")
      : name("delta-" + scenario),
        dir(BenchDir() / name),
        one(dir / "release1"),
        target(dir / targetFolder),
        www(dir / "www"),
        game(dir / "game"),
        log(dir / "access.log") {}
  std::string name;
  fs::path dir, one, target, www, game, log;
  std::vector<std::string> changed;
};

std::vector<std::string> PublishArgs(const Case& c) {
  return {KESTRUNE_PUBLISH, "--base-url",   kPlaceholderBase,  "-1",
          "--delta-from",   c.one.string(), c.target.string(), c.www.string()};
}

// Keeps what the publisher just wrote: the lists with and without their deltas, and
// Settings.xml where PointSettingsAt finds it.
void KeepPublished(const Case& c) {
  for (const std::string list : {"patchlist.xml", "criticalpatchlist.xml"}) {
    std::istringstream with(test::ReadFile((c.www / list).string()));
    std::string without;
    for (std::string line; std::getline(with, line);) {
      if (line.find("<delta ") == std::string::npos) without += line + "\n";
    }
    fs::copy_file(c.www / list, c.dir / (list + ".with"), fs::copy_options::overwrite_existing);
    WriteText(c.dir / (list + ".without"), without);
  }
  fs::rename(c.www / "pts" / "Settings.xml", BenchDir() / (c.name + "-Settings.xml"));
}

// The delta the publisher wrote for the release file `name`: files/NAME.CRC.zst.
fs::path PublishedDelta(const Case& c, const std::string& name) {
  const fs::path packed = c.www / "files" / name;
  const std::string prefix = packed.filename().string() + ".";
  for (const auto& e : fs::directory_iterator(packed.parent_path())) {
    const std::string file = e.path().filename().string();
    if (file.starts_with(prefix) && file.ends_with(".zst") &&
        file.find('.', prefix.size()) == file.size() - 4) {
      return e.path();
    }
  }
  return {};
}

std::uint64_t LzmaBytes(const Case& c) {
  std::uint64_t total = 0;
  for (const std::string& n : c.changed) total += fs::file_size(c.www / "files" / (n + ".lzma"));
  return total;
}

MeasuredRun Publish(const Case& c, const std::vector<std::string>& args) {
  const MeasuredRun run =
      RunMeasured(args, c.dir, {}, c.dir / "publish.out", c.dir / "publish.err");
  if (run.exitCode != 0) throw std::runtime_error("publishing failed: see publish.err");
  return run;
}

// Kept to be printed in later runs.
void KeepWholePublish(const Case& c, const MeasuredRun& whole) {
  WriteText(c.dir / "whole-publish",
            std::to_string(whole.seconds) + " " + std::to_string(whole.peakKiB) + "\n");
}

void MakeCase(Case& c, const Scenario& s) {
  std::fprintf(stderr, "making releases %s and publishing them (once)...\n", s.name.c_str());
  const double seconds = SecondsOf([&] { c.changed = s.make(c.one, c.target); });
  std::fprintf(stderr, "  releases written in %.1f s\n", seconds);
  KeepWholePublish(c, Publish(c, PublishArgs(c)));
  KeepPublished(c);
}

// The set as kept when `madeBy` made it, else made anew by `make`, which names the changed files.
void Prepare(Case& c, const std::string& madeBy, const std::function<void(Case&)>& make) {
  if (fs::exists(c.dir / "published") && test::ReadFile((c.dir / "published").string()) == madeBy) {
    std::istringstream names(test::ReadFile((c.dir / "changed").string()));
    for (std::string n; std::getline(names, n);) c.changed.push_back(n);
    return;
  }
  fs::remove_all(c.dir);
  make(c);
  std::string names;
  for (const std::string& n : c.changed) names += n + "\n";
  WriteText(c.dir / "changed", names);
  WriteText(c.dir / "published", madeBy);
}

Case Prepared(const Scenario& s) {
  Case c(s.name);
  Prepare(c, kMadeBy, [&](Case& made) { MakeCase(made, s); });
  return c;
}

// A child's figures, summed over the files of a case (peak: the largest).
struct Measured {
  double seconds = 0;
  long peakKiB = 0;
  bool ok = true;
  void Add(const MeasuredRun& run) {
    seconds += run.seconds;
    peakKiB = std::max(peakKiB, run.peakKiB);
    ok = ok && run.exitCode == 0;
  }
};

Measured XdeltaEncode(const Case& c, const Xdelta& x) {
  Measured m;
  for (const std::string& n : c.changed) {
    const fs::path out = c.www / x.folder / (n + ".vcdiff");
    fs::create_directories(out.parent_path());
    std::vector<std::string> args = {Program("xdelta3"), "-e", "-f"};
    for (std::string& a : XdeltaWindow(x, c.one / n)) args.push_back(std::move(a));
    args.insert(args.end(), {"-s", (c.one / n).string(), (c.target / n).string(), out.string()});
    m.Add(RunMeasured(args, c.dir, {}, c.dir / "xdelta3.out", c.dir / "xdelta3.err"));
  }
  return m;
}

// The delta alone, as the publisher makes it; it must come out as the published one.
Measured DeltaAlone(const Case& c) {
  Measured m;
  const fs::path made = c.dir / "made.zst";
  for (const std::string& n : c.changed) {
    const std::uint64_t lzma = fs::file_size(c.www / "files" / (n + ".lzma"));
    m.Add(RunMeasured({KESTRUNE_DELTA_MAKER, (c.one / n).string(), (c.target / n).string(),
                       made.string(), std::to_string(lzma)},
                      c.dir, {}, c.dir / "maker.out", c.dir / "maker.err"));
    const fs::path published = PublishedDelta(c, n);
    m.ok = m.ok && !published.empty() &&
           std::system(("cmp -s " + Quote(made) + " " + Quote(published)).c_str()) == 0;
  }
  fs::remove(made);
  return m;
}

// The publisher run again with its deltas removed: it packs nothing and makes them anew.
Measured Republish(const Case& c) {
  for (const std::string list : {"patchlist.xml", "criticalpatchlist.xml"}) {
    fs::copy_file(c.dir / (list + ".with"), c.www / list, fs::copy_options::overwrite_existing);
  }
  for (const std::string& n : c.changed) fs::remove(PublishedDelta(c, n));
  Measured m;
  m.Add(RunMeasured(PublishArgs(c), c.dir, {}, c.dir / "publish.out", c.dir / "publish.err"));
  KeepPublished(c);
  for (const std::string& n : c.changed) m.ok = m.ok && !PublishedDelta(c, n).empty();
  return m;
}

Measured WholePublish(const Case& c) {
  std::istringstream figures(test::ReadFile((c.dir / "whole-publish").string()));
  Measured m;
  figures >> m.seconds >> m.peakKiB;
  return m;
}

// A fresh copy of release 1 as the game folder, read once so that it sits in the page cache.
void FreshGame(const Case& c) {
  fs::remove_all(c.game);
  fs::remove_all(c.game.string() + "-config");
  Shell("cp -r " + Quote(c.one) + " " + Quote(c.game) + " && cat -- $(find " + Quote(c.game) +
        " -type f) >/dev/null");
}

bool SameAsTarget(const Case& c) {
  return std::system(
             ("diff -r -q " + Quote(c.game) + " " + Quote(c.target) + " >/dev/null").c_str()) == 0;
}

// Bytes nginx sent since the log was emptied: all, for files/, and for .zst and .lzma files;
// the .zst files fetched, the hops of a route.
struct Sent {
  std::uint64_t all = 0, files = 0, zst = 0, lzma = 0;
  int zstFetches = 0;
};

Sent SentBytes(const fs::path& log) {
  std::ifstream in(log);
  Sent sent;
  std::uint64_t bytes = 0;
  for (std::string uri; in >> bytes >> uri;) {
    sent.all += bytes;
    if (uri.rfind("/files/", 0) != 0) continue;
    sent.files += bytes;
    sent.zst += uri.ends_with(".zst") ? bytes : 0;
    sent.zstFetches += uri.ends_with(".zst") ? 1 : 0;
    sent.lzma += uri.ends_with(".lzma") ? bytes : 0;
  }
  return sent;
}

struct Applied {
  Sent sent;
  Measured run;
  double fetchSeconds = 0;  // xdelta3's side: curl alone
};

// The console launcher's whole update, served the lists `lists` (".with" or ".without").
Applied Ours(const Case& c, const std::string& host, const std::string& lists) {
  for (const std::string list : {"patchlist.xml", "criticalpatchlist.xml"}) {
    fs::copy_file(c.dir / (list + lists), c.www / list, fs::copy_options::overwrite_existing);
  }
  FreshGame(c);
  WriteText(c.log, "");
  Applied a;
  a.run.Add(Start(c.game, host));
  fs::remove(c.game / "kestrune.lock");
  a.sent = SentBytes(c.log);
  a.run.ok = a.run.ok && SameAsTarget(c);
  return a;
}

// curl fetching every xdelta3 delta over one connection, then `xdelta3 -d` for each in turn,
// both at the launcher worker's niceness.
Applied Theirs(const Case& c, const test::NginxServer& nginx, const Xdelta& x) {
  FreshGame(c);
  WriteText(c.log, "");
  std::vector<std::string> fetch = {Program("nice"), "-n", "10", Program("curl"), "-s"};
  for (const std::string& n : c.changed) {
    // Appended piece by piece: GCC 12 warns wrongly about prepending to a temporary.
    std::string path = "/";
    path += x.folder;
    path += "/" + n + ".vcdiff";
    fetch.insert(fetch.end(), {"-o", (c.game / (n + ".vcdiff")).string(), nginx.Url(path)});
  }
  Applied a;
  const fs::path out = c.dir / "theirs.out", err = c.dir / "theirs.err";
  a.run.seconds = SecondsOf([&] {
    const MeasuredRun curl = RunMeasured(fetch, c.game, {}, out, err);
    a.fetchSeconds = curl.seconds;
    a.run.ok = curl.exitCode == 0;
    for (const std::string& n : c.changed) {
      const fs::path file = c.game / n, delta = file.string() + ".vcdiff",
                     made = file.string() + ".new";
      std::vector<std::string> args = {Program("nice"), "-n", "10", Program("xdelta3"), "-d", "-f"};
      for (std::string& w : XdeltaWindow(x, file)) args.push_back(std::move(w));
      args.insert(args.end(), {"-s", file.string(), delta.string(), made.string()});
      const MeasuredRun apply = RunMeasured(args, c.game, {}, out, err);
      a.run.peakKiB = std::max(a.run.peakKiB, apply.peakKiB);
      a.run.ok = a.run.ok && apply.exitCode == 0;
      if (apply.exitCode == 0) fs::rename(made, file);
      fs::remove(delta);
    }
  });
  a.sent = SentBytes(c.log);
  a.run.ok = a.run.ok && SameAsTarget(c);
  return a;
}

const char* Verdict(bool ok) {
  return ok ? "" : ", FAILED or NOT EQUAL";
}

void PrintMaking(const Scenario& s, const Measured& alone, const Measured& again,
                 const Measured& whole, const std::vector<Measured>& xdelta) {
  std::printf(
      "%s making: the delta alone %.1f s, peak %.0f MiB%s; the publisher making it again %.1f "
      "s, peak %.0f MiB%s; the whole publish (when the set was made) %.1f s, peak %.0f MiB",
      s.name.c_str(), alone.seconds, alone.peakKiB / 1024.0,
      alone.ok ? "" : " (NOT the published delta)", again.seconds, again.peakKiB / 1024.0,
      Verdict(again.ok), whole.seconds, whole.peakKiB / 1024.0);
  for (std::size_t i = 0; i < xdelta.size(); ++i) {
    std::printf("; %s -e %.1f s, peak %.0f MiB%s, delta alone / it %.2f, publisher again / it %.2f",
                kXdeltas[i].label, xdelta[i].seconds, xdelta[i].peakKiB / 1024.0,
                Verdict(xdelta[i].ok), alone.seconds / xdelta[i].seconds,
                again.seconds / xdelta[i].seconds);
  }
  std::printf("\n");
  std::fflush(stdout);
}

void PrintApplying(const Scenario& s, std::uint64_t lzma, const Applied& delta, const Applied* full,
                   const std::vector<Applied>& xdelta) {
  const bool byDelta = delta.sent.zst > 0 && delta.sent.lzma == 0;
  std::printf(
      "%s applying (.lzma %.1f MiB): deltas %.2f MiB (%s, %.2f%% of the .lzma) in %.1f s, peak "
      "%.0f MiB%s",
      s.name.c_str(), lzma / kMiB, delta.sent.files / kMiB,
      byDelta ? "by delta" : "NOT by delta alone",
      100.0 * static_cast<double>(delta.sent.files) / static_cast<double>(lzma), delta.run.seconds,
      delta.run.peakKiB / 1024.0, Verdict(delta.run.ok));
  if (full != nullptr) {
    std::printf("; full .lzma %.2f MiB in %.1f s, peak %.0f MiB%s", full->sent.files / kMiB,
                full->run.seconds, full->run.peakKiB / 1024.0, Verdict(full->run.ok));
  }
  for (std::size_t i = 0; i < xdelta.size(); ++i) {
    const Applied& x = xdelta[i];
    std::printf(
        "; %s %.2f MiB in %.1f s (curl %.1f s), xdelta3 -d peak %.0f MiB%s, deltas / it: bytes "
        "%.2f, wall %.2f",
        kXdeltas[i].label, x.sent.all / kMiB, x.run.seconds, x.fetchSeconds, x.run.peakKiB / 1024.0,
        Verdict(x.run.ok), static_cast<double>(delta.sent.files) / static_cast<double>(x.sent.all),
        delta.run.seconds / x.run.seconds);
  }
  std::printf("\n");
  std::fflush(stdout);
}

// nginx over www, logging the bytes of each response, and the set's Settings.xml pointed at it.
std::unique_ptr<test::NginxServer> Serve(const Case& c) {
  WriteText(c.log, "");
  auto nginx = std::make_unique<test::NginxServer>(
      c.dir / "nginx",
      test::NginxServer::Options{.root = c.www,
                                 .serverDirectives = "    access_log " + c.log.string() + " sent;",
                                 .httpDirectives = "  log_format sent '$body_bytes_sent $uri';"});
  PointSettingsAt(c.www, c.name, nginx->Url(""));
  return nginx;
}

void RunScenario(benchmark::State& state, const Scenario& s) {
  Case c = Prepared(s);
  for (auto _ : state) {
    const Measured again = Republish(c);
    const Measured alone = DeltaAlone(c);
    std::vector<Measured> encoded;
    for (const Xdelta& x : kXdeltas) encoded.push_back(XdeltaEncode(c, x));
    PrintMaking(s, alone, again, WholePublish(c), encoded);

    const auto served = Serve(c);
    const test::NginxServer& nginx = *served;
    const std::string host = "127.0.0.1:" + std::to_string(nginx.port());
    const Applied delta = Ours(c, host, ".with");
    Applied full;
    if (s.fullPath) full = Ours(c, host, ".without");
    std::vector<Applied> theirs;
    for (const Xdelta& x : kXdeltas) theirs.push_back(Theirs(c, nginx, x));
    PrintApplying(s, LzmaBytes(c), delta, s.fullPath ? &full : nullptr, theirs);

    state.SetIterationTime(delta.run.seconds);
    state.counters["delta_MiB"] = delta.sent.files / kMiB;
    state.counters["delta_s"] = delta.run.seconds;
    state.counters["delta_peak_MiB"] = delta.run.peakKiB / 1024.0;
    state.counters["xdelta3_MiB"] = theirs[0].sent.all / kMiB;
    state.counters["xdelta3_s"] = theirs[0].run.seconds;
    state.counters["make_s"] = alone.seconds;
    state.counters["xdelta3_e_s"] = encoded[0].seconds;
  }
  fs::remove_all(c.game);
  fs::remove_all(c.game.string() + "-config");
}

// One 1 GiB file changed in 1% of its 4 KiB blocks.
void BM_DeltaOneGiB(benchmark::State& state) {
  RunScenario(state, {"1g", [](const fs::path& one, const fs::path& two) {
                        const GameLikeStream stream(1);
                        WriteGameLike(one / "world.pak", stream, Whole(kGiB));
                        WriteGameLike(two / "world.pak", stream, OnePercentChanged(Whole(kGiB)));
                        return std::vector<std::string>{"world.pak"};
                      }});
}
BENCHMARK(BM_DeltaOneGiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One 6 GiB file changed in 1% of its 4 KiB blocks, with a 64 MiB region moved from 1 GiB to
// 4 GiB (about 3 GiB on, farther than xdelta3's largest window) and what lay between moved
// back to close the gap. The full .lzma path is left out: its size tells the bytes.
void BM_DeltaSixGiB(benchmark::State& state) {
  RunScenario(state, {"6g",
                      [](const fs::path& one, const fs::path& two) {
                        constexpr std::uint64_t size = 6 * kGiB, region = 64 << 20;
                        constexpr std::uint64_t from = kGiB + 4321, to = 4 * kGiB + 1234567;
                        const GameLikeStream stream(6);
                        WriteGameLike(one / "world.pak", stream, Whole(size));
                        GameLikeVersion moved = OnePercentChanged({});
                        moved.parts = {{0, from},
                                       {from + region, to - from - region},
                                       {from, region},
                                       {to, size - to}};
                        WriteGameLike(two / "world.pak", stream, moved);
                        return std::vector<std::string>{"world.pak"};
                      },
                      false});
}
BENCHMARK(BM_DeltaSixGiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// 200 files of 512 KiB, 20 of them changed in one 64 KiB block.
void BM_DeltaTwentyOfTwoHundred(benchmark::State& state) {
  RunScenario(state, {"200", [](const fs::path& one, const fs::path& two) {
                        std::vector<std::string> changed;
                        for (int i = 0; i < 200; ++i) {
                          const std::string name = Numbered("data/f", i, ".bin");
                          const GameLikeStream stream(1000 + static_cast<std::uint64_t>(i));
                          const GameLikeVersion version = Whole(512 << 10);
                          WriteGameLike(one / name, stream, version);
                          if (i % 10 != 3) {
                            WriteGameLike(two / name, stream, version);
                            continue;
                          }
                          GameLikeVersion edited = version;
                          edited.changeEvery = 8;
                          edited.changeUnit = 64 << 10;
                          edited.changeSeed = static_cast<std::uint64_t>(i);
                          WriteGameLike(two / name, stream, edited);
                          changed.push_back(name);
                        }
                        return changed;
                      }});
}
BENCHMARK(BM_DeltaTwentyOfTwoHundred)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One 1 GiB file released four times, each release 1% more of its 4 KiB blocks changed, all
// published one after the other into one folder with --delta-releases 3 and no earlier release
// folder: a player at release 1 reaches release 4 by two steps and a delta. Against that, the
// delta from release 1 straight to 4 as the publisher makes it, and xdelta3's.
constexpr int kChainReleases = 4;
constexpr const char* kChainMadeBy = "streamed game-like data, 4 KiB changes, 4 releases\n";

void MakeChain(Case& c) {
  std::fprintf(stderr, "making 4 releases of 1 GiB and publishing them in turn (once)...\n");
  const GameLikeStream stream(4);
  MeasuredRun last;
  for (int k = 1; k <= kChainReleases; ++k) {
    const fs::path release = c.dir / Numbered("release", k);
    GameLikeVersion version = OnePercentChanged(Whole(kGiB));
    version.changeRounds = static_cast<std::uint64_t>(k - 1);
    const double seconds =
        SecondsOf([&] { WriteGameLike(release / "world.pak", stream, version); });
    last = Publish(c, {KESTRUNE_PUBLISH, "--base-url", kPlaceholderBase, "-1", "--delta-releases",
                       "3", release.string(), c.www.string()});
    std::fprintf(stderr, "  release %d written in %.1f s, published in %.1f s\n", k, seconds,
                 last.seconds);
    // Only the player's release and the last are compared with; the publisher needs none.
    if (k != 1 && k != kChainReleases) fs::remove_all(release);
  }
  KeepWholePublish(c, last);
  KeepPublished(c);
  c.changed = {"world.pak"};
  const std::string lzma = std::to_string(LzmaBytes(c));
  const MeasuredRun direct =
      RunMeasured({KESTRUNE_DELTA_MAKER, (c.one / "world.pak").string(),
                   (c.target / "world.pak").string(), (c.dir / "direct.zst").string(), lzma},
                  c.dir, {}, c.dir / "maker.out", c.dir / "maker.err");
  if (direct.exitCode != 0) throw std::runtime_error("the direct delta failed: see maker.err");
  for (const Xdelta& x : kXdeltas) {
    if (!XdeltaEncode(c, x).ok) throw std::runtime_error("xdelta3 -e failed: see xdelta3.err");
  }
}

void BM_DeltaThreeReleasesBehind(benchmark::State& state) {
  Case c("3behind", Numbered("release", kChainReleases));
  Prepare(c, kChainMadeBy, MakeChain);
  for (auto _ : state) {
    const auto served = Serve(c);
    const Applied chain = Ours(c, "127.0.0.1:" + std::to_string(served->port()), ".with");
    const std::uint64_t lzma = LzmaBytes(c);
    const std::uint64_t direct = fs::file_size(c.dir / "direct.zst");
    const bool byRoute = chain.sent.zst > 0 && chain.sent.lzma == 0;
    const Measured publish = WholePublish(c);
    std::printf(
        "3behind applying (1 GiB, .lzma %.1f MiB): steps and delta %.2f MiB in %d fetches (%s, "
        "%.2f%% of the .lzma) in %.1f s, peak %.0f MiB%s; direct delta from release 1 %.2f MiB, "
        "chain / it %.2f",
        lzma / kMiB, chain.sent.files / kMiB, chain.sent.zstFetches,
        byRoute ? "by the route" : "NOT by the route alone",
        100.0 * static_cast<double>(chain.sent.files) / static_cast<double>(lzma),
        chain.run.seconds, chain.run.peakKiB / 1024.0, Verdict(chain.run.ok), direct / kMiB,
        static_cast<double>(chain.sent.files) / static_cast<double>(direct));
    for (const Xdelta& x : kXdeltas) {
      const std::uint64_t theirs = fs::file_size(c.www / x.folder / "world.pak.vcdiff");
      std::printf("; %s from release 1 %.2f MiB, chain / it %.2f", x.label, theirs / kMiB,
                  static_cast<double>(chain.sent.files) / static_cast<double>(theirs));
    }
    std::printf("; publishing release 4 (when the set was made) %.1f s, peak %.0f MiB\n",
                publish.seconds, publish.peakKiB / 1024.0);
    std::fflush(stdout);

    state.SetIterationTime(chain.run.seconds);
    state.counters["chain_MiB"] = chain.sent.files / kMiB;
    state.counters["chain_s"] = chain.run.seconds;
    state.counters["chain_peak_MiB"] = chain.run.peakKiB / 1024.0;
    state.counters["direct_MiB"] = direct / kMiB;
    state.counters["chain_per_direct"] =
        static_cast<double>(chain.sent.files) / static_cast<double>(direct);
  }
  fs::remove_all(c.game);
  fs::remove_all(c.game.string() + "-config");
}
BENCHMARK(BM_DeltaThreeReleasesBehind)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestrune::bench
