/*
 * Starts nginx as a foreground, single-process child that reads a generated nginx.conf: a fixed
 * prelude keeps the pid, error log and temporary paths inside the folder, and the caller's http
 * block follows for a freshly picked loopback port. The constructor retries Start up to three
 * times, because the port is picked before nginx binds it. The destructor sends SIGTERM and reaps
 * the child.
 */
#include "ConfiguredNginx.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "NginxServer.h"

namespace kestrune::bench {

namespace {
constexpr char kNginx[] = "/usr/sbin/nginx";
}  // namespace

ConfiguredNginx::ConfiguredNginx(const std::filesystem::path& dir, int workerConnections,
                                 const std::function<std::string(int port)>& httpBlock) {
  // Another process may take the free port before nginx binds it: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (Start(dir, workerConnections, httpBlock)) return;
  }
  throw std::runtime_error("nginx did not start; see " + (dir / "error.log").string());
}

bool ConfiguredNginx::Start(const std::filesystem::path& dir, int workerConnections,
                            const std::function<std::string(int port)>& httpBlock) {
  using test::NginxQuote;
  const std::string d = dir.string();
  port_ = test::FreeLoopbackPort();
  std::filesystem::create_directories(dir / "tmp");
  const std::string temp = NginxQuote(d + "/tmp");
  // The config is written before the fork, so it is complete when the child execs nginx.
  std::ofstream(dir / "nginx.conf", std::ios::trunc)
      << "daemon off;\nmaster_process off;\npid " << NginxQuote(d + "/nginx.pid") << ";\n"
      << "error_log " << NginxQuote(d + "/error.log") << ";\n"
      << "events { worker_connections " << workerConnections << "; }\n"
      << "http {\n  access_log off;\n  sendfile on;\n"
      << "  client_body_temp_path " << temp << ";\n  proxy_temp_path " << temp << ";\n"
      << "  fastcgi_temp_path " << temp << ";\n  uwsgi_temp_path " << temp << ";\n"
      << "  scgi_temp_path " << temp << ";\n  default_type application/octet-stream;\n"
      << httpBlock(port_) << "\n}\n";
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // nginx must not outlive a benchmark that dies.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(127);
    // Standard streams go to /dev/null; nginx's own errors reach error.log through -e.
    for (int stream = 0; stream < 3; ++stream) dup2(null, stream);
    execl(kNginx, kNginx, "-p", d.c_str(), "-e", (d + "/error.log").c_str(), "-c",
          (d + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit skips the exit handlers and stdio buffers the child
    // copied from the parent.
    _exit(127);
  }
  pid_ = pid;
  // 250 tries of 20 ms give nginx about five seconds to accept connections.
  for (int i = 0; i < 250; ++i) {
    if (test::AcceptsConnections(port_)) return true;
    // WNOHANG reaps an nginx that already exited, and returning false makes the constructor try
    // again with a new port.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;  // it gave up (port taken?)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Killing and reaping here means a later attempt leaves no stray nginx or zombie behind.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

ConfiguredNginx::~ConfiguredNginx() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::string ConfiguredNginx::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace kestrune::bench
