/*
 * Runs a loopback listener whose one thread polls a stop pipe, the listening socket and every
 * accepted connection, reading and discarding whatever arrives and never writing back. The
 * constructor opens the socket and the pipe before starting the thread. The destructor writes one
 * byte to the pipe and joins the thread before closing anything, so the thread never polls a
 * closed descriptor.
 */
#include "Blackhole.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "Sockets.h"

namespace kestrune::bench {

Blackhole::Blackhole() {
  listenFd_ = test::ListenOnLoopback(512, port_);
  if (listenFd_ < 0) throw std::runtime_error("the blackhole cannot listen");
  if (pipe(stopPipe_) != 0) {
    close(listenFd_);
    throw std::runtime_error("the blackhole has no pipe");
  }
  thread_ = std::thread([this] { Serve(); });
}

Blackhole::~Blackhole() {
  const char stop = 0;
  if (write(stopPipe_[1], &stop, 1) != 1) {
    // The thread then stays in poll: nothing better to do than wait for it anyway.
  }
  thread_.join();
  close(stopPipe_[0]);
  close(stopPipe_[1]);
  close(listenFd_);
}

std::string Blackhole::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void Blackhole::Serve() {
  std::vector<int> open;
  for (;;) {
    std::vector<pollfd> watched{{stopPipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const int fd : open) watched.push_back({fd, POLLIN, 0});
    if (poll(watched.data(), watched.size(), -1) < 0) continue;  // EINTR
    // The stop pipe is checked first, so a stop ends the loop even while connections are pending;
    // those still open are closed after it.
    if (watched[0].revents != 0) break;
    if (watched[1].revents != 0) {
      const int fd = accept(listenFd_, nullptr, nullptr);
      if (fd >= 0) {
        open.push_back(fd);
        ++connections_;
      }
    }
    std::vector<bool> readable;
    // readable[i] lines up with open[i] because the entries from index 2 were pushed from open in
    // order; a connection accepted in this pass comes after them, has no flag, and Drain keeps it
    // untouched.
    for (std::size_t i = 2; i < watched.size(); ++i) readable.push_back(watched[i].revents != 0);
    Drain(open, readable);
  }
  for (const int fd : open) close(fd);
}

void Blackhole::Drain(std::vector<int>& open, const std::vector<bool>& readable) {
  std::vector<int> still;
  for (std::size_t i = 0; i < open.size(); ++i) {
    if (i < readable.size() && readable[i]) {
      char buffer[4096];
      // Zero means the client closed and negative means an error; either way the descriptor is
      // closed and dropped from the list.
      if (read(open[i], buffer, sizeof buffer) <= 0) {
        close(open[i]);
        continue;
      }
    }
    still.push_back(open[i]);
  }
  open.swap(still);
}

}  // namespace kestrune::bench
