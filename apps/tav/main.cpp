// Tavro: remote assistance. The process's start-up, in order: the permission probe, the
// after-update step, the context built on a thread with a large stack, then the single-instance
// application and its event loop, which the main thread never leaves.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "commands.h"
#include "lifecycle.h"
#include "shell/application.h"
#include "shell/context.h"
#include "tav_engine/service/data.h"
#include "tav_engine/service/data_lock.h"
#include "tav_engine/update/update.h"

namespace tav {
namespace {

constexpr size_t kContextStack = 8u << 20;

// Builds the context on a thread with an 8 MiB stack and waits for it.
tav_engine::Result<shell::Context> build_context_on_large_stack() {
  struct Job {
    std::optional<tav_engine::Result<shell::Context>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int failed = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->result = shell::build_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (failed) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

int main() {
  if (tav_engine::service::permission_probe()) return 0;
  tav_engine::service::settle_home_environment();
  // An old version slow to end still holds the single instance: this start waits for it rather
  // than handing over to a program that is ending.
  const std::optional<int> predecessor = tav_engine::update::after_update();

  auto context = build_context_on_large_stack();
  if (!context) {
    std::fprintf(stderr, "контекст программы не собрался: %s\n", context.error().c_str());
    return 101;
  }

  App* app = nullptr;  // registered by the setup, on the event loop
  // Held to the end of the process: one data folder, one program, whatever session bus the
  // program was started on.
  std::optional<tav_engine::service::DataLock> data_lock;
  shell::Handlers handlers{
      .claim = [&data_lock]() -> tav_engine::Result<void> {
        auto dir = tav_engine::service::make_data_dir();
        if (!dir) return {};  // the setup says what is wrong with the folder
        auto lock = tav_engine::service::DataLock::take(*dir);
        if (lock) {
          data_lock.emplace(std::move(*lock));
          return {};
        }
        if (lock.error() == tav_engine::service::DataLock::Refusal::unusable) return {};
        return tav_engine::fail("Tavro уже запущена для этого пользователя (папка данных " + dir->string() +
                                "). Вторая копия программы закрывается.");
      },
      .setup = [&app](Shell& shell) -> tav_engine::Result<void> {
        auto registered = setup(shell);
        if (!registered) return tav_engine::fail(registered.error());
        app = *registered;
        return {};
      },
      .handover =
          [&app] {
            if (app) show_main(*app);
          },
      .command =
          [&app](std::string_view name, const Json& args,
                 std::function<void(tav_engine::Result<Json>)> reply) {
            run_command(*app, name, args, std::move(reply));
          },
      .dropped =
          [&app](std::vector<std::filesystem::path> paths) {
            if (app) files_dropped(*app, std::move(paths));
          },
  };
  return shell::run(*context, std::move(handlers), predecessor);
}

}  // namespace
}  // namespace tav

int main() {
  const int code = tav::main();
  // Engine threads run until the process ends; nothing of the program is torn down under them.
  std::fflush(nullptr);
  _exit(code);
}
