#pragma once
// A Unix socket bound in a test's folder, as something a scan meets but can never open.

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace kestrune::test {

// The socket's descriptor, -1 when it cannot be made. A socket's address holds some 108 bytes,
// which a long TMPDIR exceeds: it is bound by its bare name from its folder, and the working
// folder is given back after.
inline int BindUnixSocket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path.filename().string();
  if (name.empty() || name.size() >= sizeof address.sun_path) return -1;
  std::strcpy(address.sun_path, name.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool bound = fd >= 0 && cwd >= 0 && ::chdir(path.parent_path().c_str()) == 0 &&
               ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (cwd >= 0) {
    if (::fchdir(cwd) != 0) bound = false;
    ::close(cwd);
  }
  if (!bound && fd >= 0) {
    ::close(fd);
    return -1;
  }
  return bound ? fd : -1;
}

}  // namespace kestrune::test
#endif
