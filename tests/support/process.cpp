/*
 * Implements the test-support handles. Children are forked into their own process group, with an
 * optional appended log file and /dev/null as stdin, and reaped through waitpid with the exit
 * status cached in `status_`. `wait` and `stop` both build on `running()`, which is the only place
 * that status is recorded. The file also picks loopback ports by binding to port 0, polls a TCP
 * port until it accepts, creates and removes temporary folders, starts X servers that report their
 * display number through a pipe, and runs shell commands through popen.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tav_test {

unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits; a regular file with mode 0100600 gives 0600.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::optional<Process> Process::start(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& env,
                                      const std::optional<std::filesystem::path>& log) {
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // A group of its own lets `stop()` signal `-pid_` and so reach whatever the child starts in
    // turn.
    setpgid(0, 0);
    // These writes happen only in the child, so the test's own environment is left alone; given
    // entries override inherited ones.
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (log) {
      // With O_APPEND, successive starts logging to one file add to it instead of truncating it;
      // if the open fails, output stays inherited.
      int fd = open(log->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // 127 is reported when execvp fails. `_exit` skips the atexit handlers and stdio flushing that
    // the child inherited from the parent.
    _exit(127);
  }
  Process p;
  p.pid_ = pid;
  return p;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The child this handle already owns is stopped first, so it is not left running unowned.
    stop();
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

bool Process::running() {
  // A recorded status means the child was already reaped, and a second waitpid on that pid must
  // not happen.
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A normal exit(3) gives 3; death by SIGTERM (15) gives 143.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void Process::stop() {
  if (pid_ <= 0) return;
  if (running()) {
    // The group is signalled first, then the pid itself, which covers a child that has not yet run
    // its setpgid.
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(3))) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      wait(std::chrono::seconds(3));
    }
  }
  // `pid_` is cleared even when the child outlived the SIGKILL wait.
  pid_ = -1;
}

namespace {

// Binding to port 0 makes the kernel pick a port; it is released at close, so it is free but not
// reserved.
uint16_t free_port(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

uint16_t free_udp_port() {
  return free_port(SOCK_DGRAM);
}
uint16_t free_tcp_port() {
  return free_port(SOCK_STREAM);
}

bool wait_tcp(uint16_t port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each attempt uses a fresh socket, since a socket whose connect failed is not reused.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tav-test-XXXXXX").string();
  path_ = mkdtemp(tmpl.data());
}
TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Starts an X server given its arguments after "-displayfd N"; the display's name once it takes
// clients.
std::optional<std::pair<Process, std::string>> start_x_server(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    setpgid(0, 0);
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // The server is told the write end's number; it writes the display number and a newline there
    // once it accepts clients.
    std::vector<std::string> all{argv[0], "-displayfd", std::to_string(fds[1])};
    all.insert(all.end(), argv.begin() + 1, argv.end());
    std::vector<char*> args;
    for (auto& a : all) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent's write end is closed so that `read` returns end-of-file if the server exits
  // without writing.
  close(fds[1]);
  std::string num;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
  close(fds[0]);
  // The child is adopted before the check, so on failure the Process destructor stops it.
  Process proc = Process::adopt(pid);
  if (num.empty()) return std::nullopt;
  // A pipe text of "1\n" gives the display ":1".
  return std::pair{std::move(proc), ":" + num};
}

}  // namespace

std::optional<Xvfb> Xvfb::start(int width, int height, int depth) {
  // -displayfd lets the server pick a free display number and tell us once it accepts clients.
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  auto started =
      start_x_server({"Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "+extension", "RANDR", "+extension",
                      "XTEST", "+extension", "DAMAGE", "+extension", "XFIXES", "-noreset"});
  if (!started) return std::nullopt;
  Xvfb x;
  x.proc_ = std::move(started->first);
  x.display_ = started->second;
  return x;
}

namespace {

constexpr const char* DUMMY_CONFIG = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "card"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1280x720" 74.25 1280 1390 1430 1650 720 725 730 750
  Modeline "800x600" 40.0 800 840 968 1056 600 601 605 628
EndSection
Section "Screen"
  Identifier "screen"
  Device "card"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1280x720" "800x600"
    Virtual 1280 720
  EndSubSection
EndSection
)";

}  // namespace

std::optional<ResizableScreen> ResizableScreen::start() {
  // The shared folder holds the config file and Xorg's log; `-configdir` names a folder inside it
  // that is never created.
  auto dir = std::make_shared<TempDir>();
  const auto conf = dir->path() / "xorg.conf";
  {
    FILE* f = fopen(conf.c_str(), "w");
    if (!f) return std::nullopt;
    fputs(DUMMY_CONFIG, f);
    fclose(f);
  }
  auto started = start_x_server(
      {"Xorg", "-config", conf.string(), "-configdir", (dir->path() / "none").string(), "-logfile",
       (dir->path() / "xorg.log").string(), "-nolisten", "tcp", "-noreset", "-novtswitch"});
  if (!started) return std::nullopt;
  ResizableScreen s;
  s.dir_ = std::move(dir);
  s.proc_ = std::move(started->first);
  s.display_ = started->second;
  return s;
}

bool ResizableScreen::resize(int width, int height) const {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // xrandr's output is ignored; success is read from xdpyinfo's line, for example "dimensions:
  // 800x600".
  run_capture("xrandr -display " + display_ + " -s " + size + " 2>&1");
  return run_capture("xdpyinfo -display " + display_ + " 2>/dev/null").find("dimensions:    " + size) !=
         std::string::npos;
}

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

}  // namespace tav_test
