// ApplyDelta on arbitrary delta files against one fixed old file. Besides sanitizer reports and
// exceptions other than DeltaError, a finding is any broken promise about what stays on disk:
// the delta file is gone after every outcome, a failure leaves the old file as it was, and no
// temporary file is ever left behind.

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "delta/ZstdDelta.h"

namespace {

namespace fs = std::filesystem;
using kestrune::DeltaError;

constexpr std::uint64_t kMaxOutput = std::uint64_t{4} << 20;

// The old file the seeds were made against: 256 KiB of a fixed linear congruential sequence.
std::string OldBytes() {
  std::string bytes(256 << 10, '\0');
  std::uint32_t x = 1;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "post-condition broken: %s\n", what);
  std::abort();
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Check(static_cast<bool>(out), "cannot write a scratch file");
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Scratch {
  Scratch() {
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "kestrune-delta-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    delta = (dir / "game.pak.0A1B2C3D.zst").string();
    target = (dir / "game.pak").string();
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  bool OnlyTheTargetExists() const {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path() != target) return false;
    }
    return true;
  }
  fs::path dir;
  std::string delta;
  std::string target;
  const std::string old = OldBytes();
};

Scratch& TheScratch() {
  static Scratch scratch;
  return scratch;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = kMaxOutput + 1;
  setrlimit(RLIMIT_FSIZE, &limit);
  TheScratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Scratch& scratch = TheScratch();
  Write(scratch.target, scratch.old);
  Write(scratch.delta, std::string(reinterpret_cast<const char*>(data), size));
  kestrune::UnpackChecks checks;
  checks.maxSize = kMaxOutput;
  bool applied = false;
  try {
    kestrune::ApplyDelta(scratch.delta, scratch.target, checks);
    applied = true;
  } catch (const DeltaError& e) {
    Check(e.kind() != DeltaError::Kind::Io, "reading or writing plain scratch files failed");
  }
  Check(!fs::exists(scratch.delta), "the delta file was not deleted");
  Check(scratch.OnlyTheTargetExists(), "a temporary file was left behind");
  if (!applied) Check(Read(scratch.target) == scratch.old, "a failure changed the old file");
  return 0;
}
