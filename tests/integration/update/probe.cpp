// A small program that starts and updates itself the way the application does, for the update
// tests. Built twice, as version 1.0.0 and 2.0.0.
//
//   probe check BASE KEY CA UPDATE_DIR   one update check, then the swap; prints "applied" and
//                                        waits for its standard input to close before it ends
//   probe apply BUILD SHA256             the swap of an already checked build; prints the outcome
//   probe apply-twice BUILD SHA256       two such swaps at once, from two threads; prints each
//                                        outcome
//   probe hold                           takes the single instance, prints "holding" and waits
//                                        for its standard input to close
//   probe [anything else]                reports how it was started (below)
//
// Every start runs the after-update step first, then forgets the download it was installed from
// (in the update folder of the "check" that started it). A start that is neither "check" nor "apply"
// writes its report into the FIFO "report" beside its executable when a reader holds it open:
// its version, its arguments, whether the process named after "--after-update" had ended when
// the step returned, whether "<exe>.old" is still there, the descriptors above 2 it was started
// with, and whether it holds the single instance.
//
// With PROBE_SINGLE_INSTANCE set, the probe takes the single instance "com.tavro.probe" on the
// session bus as the application does: "check" holds it until it ends; a report start takes it as
// an updated program does (instance=primary), or finds it held (instance=remote).
#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/single_instance.h"
#include "tav_engine/update/update.h"

namespace {

namespace fs = std::filesystem;
namespace update = tav_engine::update;

std::string previous_state(const std::vector<std::string>& args) {
  auto pid = update::previous_pid(args);
  if (!pid) return "none";
  std::ifstream stat("/proc/" + std::to_string(*pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return "ended";
  // The state follows the command name, which is in parentheses and may hold blanks.
  auto close = line.rfind(')');
  char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
  return state == 'Z' || state == 'X' ? "ended" : "running";
}

// The descriptors above standard error that are open now, with what they name.
std::string open_descriptors() {
  std::string out;
  const fs::path listing = "/proc/self/fd";
  std::error_code ec;
  for (fs::directory_iterator it(listing, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (std::stoi(name) <= 2) continue;
    const fs::path target = fs::read_symlink(it->path(), ec);
    if (target.string().ends_with("/fd")) continue;  // the listing itself
    out += (out.empty() ? "" : " ") + name + ":" + target.string();
  }
  return out;
}

bool single_instance() {
  return std::getenv("PROBE_SINGLE_INSTANCE") != nullptr;
}

// Takes the probe's single instance as the application takes its own; nullptr without one.
GApplication* take_instance(std::optional<int> predecessor) {
  auto app = tav::shell::register_instance(
      [] { return g_application_new("com.tavro.probe", G_APPLICATION_DEFAULT_FLAGS); }, predecessor);
  return app ? *app : nullptr;
}

int report(const std::vector<std::string>& args, const std::string& descriptors,
           std::optional<int> predecessor) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  std::string text = "version=" PROBE_VERSION "\nargs=";
  for (size_t i = 1; i < args.size(); ++i) text += (i > 1 ? " " : "") + args[i];
  std::string instance = "none";
  if (single_instance()) {
    GApplication* app = take_instance(predecessor);
    instance = !app ? "failed" : g_application_get_is_remote(app) ? "remote" : "primary";
  }
  text += "\nprevious=" + previous_state(args);
  text += std::string("\nold=") + (fs::exists(exe.native() + ".old") ? "present" : "absent");
  text += "\nfds=" + descriptors + "\ninstance=" + instance + "\nend\n";
  int fd = ::open((exe.parent_path() / "report").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 2;
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return ok ? 0 : 2;
}

int outcome(const tav_engine::Result<void>& r) {
  std::printf("%s%s\n", r ? "applied" : "error: ", r ? "" : r.error().c_str());
  std::fflush(stdout);
  return r ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<int> predecessor = update::after_update();
  // The update folder of the version that checked, handed down to the new version as the
  // application's data folder is.
  if (const char* folder = std::getenv("PROBE_UPDATE_DIR")) update::forget_installed(folder);
  const std::string descriptors = open_descriptors();
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() == 6 && args[1] == "check") {
    if (single_instance() && !take_instance(std::nullopt)) return 1;
    // A descriptor without close-on-exec, as libraries of the application leave open.
    if (::open("/dev/null", O_RDONLY) < 0) return 1;
    ::setenv("PROBE_UPDATE_DIR", args[5].c_str(), 1);
    update::Site site;
    site.base = args[2];
    site.key = args[3];
    site.http.ca_file = args[4];
    auto found = update::fetch(site, PROBE_VERSION, args[5], [] { return false; });
    if (!found || !*found) {
      std::printf("error: %s\n", found ? "nothing newer" : found.error().c_str());
      return 1;
    }
    if (outcome(update::apply(**found)) != 0) return 1;
    // The application ends shortly after a successful swap; here the test decides when.
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
  }
  if (args.size() == 2 && args[1] == "hold") {
    if (!take_instance(std::nullopt)) return 1;
    std::printf("holding\n");
    std::fflush(stdout);
    // The instance answers other starts from its main loop, which runs until standard input closes.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_fd_add(
        0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
        [](int fd, GIOCondition, gpointer l) -> gboolean {
          char buf[64];
          if (::read(fd, buf, sizeof buf) > 0) return G_SOURCE_CONTINUE;
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
  }
  if (args.size() == 4 && args[1] == "apply") return outcome(update::apply({"2.0.0", "", args[2], args[3]}));
  if (args.size() == 4 && args[1] == "apply-twice") {
    // Two swaps started at once from two threads, as two presses of the page's button; each
    // outcome is printed.
    tav_engine::Result<void> r[2];
    {
      std::jthread a([&] { r[0] = update::apply({"2.0.0", "", args[2], args[3]}); });
      std::jthread b([&] { r[1] = update::apply({"2.0.0", "", args[2], args[3]}); });
    }
    for (const auto& one : r) outcome(one);
    return 0;
  }
  return report(args, descriptors, predecessor);
}
