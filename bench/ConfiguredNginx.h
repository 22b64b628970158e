#pragma once
// nginx on a free loopback port with an http block of the caller's and room for many
// connections: test::NginxServer keeps to 64, too few to put a connection limit of its own in
// front of hundreds of clients. Linux only, as the benchmarks are.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace kestrune::bench {

class ConfiguredNginx {
 public:
  // `httpBlock` gets the port and returns the lines of the http block (its servers among them);
  // the temporary paths are set already. Throws std::runtime_error when nginx does not come up.
  ConfiguredNginx(const std::filesystem::path& dir, int workerConnections,
                  const std::function<std::string(int port)>& httpBlock);
  ~ConfiguredNginx();
  ConfiguredNginx(const ConfiguredNginx&) = delete;
  ConfiguredNginx& operator=(const ConfiguredNginx&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const;

 private:
  bool Start(const std::filesystem::path& dir, int workerConnections,
             const std::function<std::string(int port)>& httpBlock);

  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kestrune::bench
