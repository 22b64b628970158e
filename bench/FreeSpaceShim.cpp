// Loaded into the launcher with LD_PRELOAD: statvfs reports KESTRUNE_BENCH_FREE_BYTES as the
// bytes available, when set, so that the same executable meets a disk too small to stage a
// release without a line of its own code changed for it.

#include <dlfcn.h>
#include <sys/statvfs.h>

#include <cstdlib>

extern "C" int statvfs(const char* path, struct statvfs* buf) noexcept {
  using Real = int (*)(const char*, struct statvfs*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "statvfs"));
  const int result = real(path, buf);
  const char* free = std::getenv("KESTRUNE_BENCH_FREE_BYTES");
  if (result == 0 && free != nullptr && buf->f_frsize > 0) {
    buf->f_bavail = std::strtoull(free, nullptr, 10) / buf->f_frsize;
  }
  return result;
}
