/*
 * Writes a whole file through a per-process temporary beside it, flushed and closed before it is
 * renamed over the target, and reads a small file back, capped at a byte limit.
 */
#include <algorithm>

#include "Platform.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace platform {

namespace {

int ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

}  // namespace

void ReplaceFileContents(const std::string& path, std::string_view bytes) {
  ReplaceFileContentsWith(path, [bytes](File& file) { file.Write(bytes.data(), bytes.size()); });
}

void ReplaceFileContentsWith(const std::string& path, const std::function<void(File&)>& write) {
  // Per process, so that two launchers writing the same file never share a temporary one.
  const std::string temporary = path + ".tmp-" + std::to_string(ProcessId());
  try {
    File file = File::Create(temporary);
    write(file);
    file.Flush();
    // Closed before the rename, so that a write error reported only at close still leaves `path`
    // untouched.
    file.Close();
    ReplaceFile(temporary, path);
  } catch (...) {
    // Any failure, the rename's included, removes the temporary before the exception goes on.
    RemoveFile(temporary);
    throw;
  }
}

std::string ReadFileContents(const std::string& path, std::uint64_t maxBytes) {
  File file = File::OpenRead(path, File::Share::ReadWrite);
  // Sized from the size at opening, capped: a 10-byte file with maxBytes 4 gives 4 bytes.
  std::string text(static_cast<std::size_t>(std::min(file.Size(), maxBytes)), '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const std::size_t n = file.Read(text.data() + filled, text.size() - filled);
    if (n == 0) break;
    filled += n;
  }
  // A file cut shorter meanwhile ends the loop early; only the bytes read are kept.
  text.resize(filled);
  return text;
}

}  // namespace platform
