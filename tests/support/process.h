#pragma once
// Test support: child processes, free loopback ports and temporary folders, each owned by a handle
// whose destruction cleans up.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tav_test {

// A child process; the destructor sends SIGTERM, waits up to 3 s, then SIGKILL.
class Process {
 public:
  Process() = default;
  // Starts argv[0] (searched in PATH) with extra environment entries. stdout/stderr go to
  // `log` when given (appended), else are inherited.
  static std::optional<Process> start(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& env = {},
                                      const std::optional<std::filesystem::path>& log = std::nullopt);
  // Takes ownership of a child started elsewhere (in its own process group).
  static Process adopt(pid_t pid) {
    Process p;
    p.pid_ = pid;
    return p;
  }
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept;
  ~Process() { stop(); }

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit; returns the exit status (128 + signal when killed), nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

uint16_t free_udp_port();
uint16_t free_tcp_port();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_tcp(uint16_t port, std::chrono::milliseconds timeout);

// A temporary folder removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file's permission bits (0 when it does not exist).
unsigned file_mode(const std::filesystem::path& p);

// An Xvfb server on a free display number; `display()` is ":N".
class Xvfb {
 public:
  static std::optional<Xvfb> start(int width = 1280, int height = 720, int depth = 24);
  const std::string& display() const { return display_; }
  pid_t pid() const { return proc_.pid(); }

 private:
  Process proc_;
  std::string display_;
};

// A real X server whose screen can change its resolution (Xorg with the dummy video driver, as
// xrandr sees a monitor on a desktop computer): one output at 1280x720 that `resize` switches to
// one of its modes (800x600 among them) and back. Needs the Xorg server (root, as CI runs).
class ResizableScreen {
 public:
  static std::optional<ResizableScreen> start();
  const std::string& display() const { return display_; }
  // Switches the resolution with xrandr; true once the server runs at the new size.
  bool resize(int width, int height) const;

 private:
  std::shared_ptr<TempDir> dir_;
  Process proc_;
  std::string display_;
};

// Runs a shell command and returns its standard output.
std::string run_capture(const std::string& command);

}  // namespace tav_test
