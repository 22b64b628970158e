#pragma once
// A place that takes connections and never answers: a listening socket on 127.0.0.1 whose thread
// accepts every connection, reads and drops what comes, and closes a connection only once its
// client has. Stands for a mirror that hangs (a dead backend behind a live balancer).

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::bench {

class Blackhole {
 public:
  // Throws std::runtime_error when it cannot listen.
  Blackhole();
  ~Blackhole();
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  // Connections accepted so far.
  int connections() const { return connections_; }

 private:
  void Serve();
  // Drops what the clients sent; closes those whose client has closed.
  void Drain(std::vector<int>& open, const std::vector<bool>& readable);

  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace kestrune::bench
