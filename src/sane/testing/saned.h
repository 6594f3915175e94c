// Runs Debian's saned with the "test" backend on a free loopback port, as a
// child process ended by its pid. Tests skip when saned is not installed.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace pelorin::sane::testing {

// The constructor writes a private configuration directory, forks saned on it and polls until the
// port answers; the destructor ends the child and removes the directory. Check Ready() before use,
// since the constructor reports neither a missing saned nor one that does not answer.
class Saned {
 public:
  // users: lines for saned.users ("" for none).
  explicit Saned(const std::string& users = "") {
    // Leaves dir_ empty and pid_ at -1, so the destructor has nothing to do.
    if (access("/usr/sbin/saned", X_OK) != 0) return;
    char tmpl[] = "/tmp/saned-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/dll.conf") << "test\n";
    std::filesystem::copy_file("/etc/sane.d/test.conf", dir_ + "/test.conf");
    std::ofstream(dir_ + "/saned.conf") << "";
    if (!users.empty()) {
      std::ofstream(dir_ + "/saned.users") << users << "\n";
      std::filesystem::permissions(dir_ + "/saned.users", std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);
    }
    port_ = FreePort();
    pid_ = fork();
    if (pid_ == 0) {
      setenv("SANE_CONFIG_DIR", dir_.c_str(), 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::string port = std::to_string(port_);
      // Runs in the foreground of the child, so pid_ is saned itself and can be signalled
      // directly.
      execl("/usr/sbin/saned", "saned", "-l", "-e", "-b", "127.0.0.1", "-p", port.c_str(), nullptr);
      // Reached only when execl fails. _exit skips the exit handlers and buffered output copied
      // from the test process.
      _exit(127);
    }
    // Wait until it accepts connections.
    for (int i = 0; i < 200; ++i) {
      // A new socket for each try; 200 tries 25 ms apart give saned about five seconds.
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (ok) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Saned() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waits for the child to end before its configuration directory is removed, and leaves no
      // zombie.
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  Saned(const Saned&) = delete;
  Saned& operator=(const Saned&) = delete;

  bool Ready() const { return ready_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& ConfigDir() const { return dir_; }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }

  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back; the socket
  // is closed so that saned can bind there.
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace pelorin::sane::testing
