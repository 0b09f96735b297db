#include "shell/single_instance.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tav_engine/update/update.h"

namespace tav::shell {
namespace {

// Waits up to `timeout_ms` for `pid` to end; true once it has ended or cannot be watched (gone
// already).
bool ended(int pid, int timeout_ms) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;
  int r;
  do {
    pollfd p{fd, POLLIN, 0};
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  ::close(fd);
  return r != 0;
}

}  // namespace

tav_engine::Result<GApplication*> register_instance(const std::function<GApplication*()>& make,
                                                    std::optional<int> predecessor) {
  using Clock = std::chrono::steady_clock;
  // The version this start replaces holds the name until it ends. It is not asked anything: a
  // registration beside it would call it over the bus, and one that is stopped or hung never
  // answers. Such a one is ended after the rest of the minute, so that the program shows itself.
  if (predecessor && !ended(*predecessor, 0)) {
    std::fputs("обновление: жду, пока закончится прежняя версия\n", stderr);
    using namespace tav_engine::update;
    end_predecessor(*predecessor, kPredecessorWait - kAfterUpdateWait);
  }
  const auto gone_at = Clock::now();
  for (;;) {
    GApplication* app = make();
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
      tav_engine::Result<GApplication*> failed = tav_engine::fail(error ? error->message : "?");
      if (error) g_error_free(error);
      g_object_unref(app);
      return failed;
    }
    if (!g_application_get_is_remote(app) || !predecessor) return app;
    // The bus may not have seen the predecessor's end yet; a name still held after that belongs
    // to another instance.
    if (Clock::now() - gone_at >= std::chrono::seconds(5)) return app;
    g_object_unref(app);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tav::shell
