// The façade wired to the real session, clock, report store and viewer window.
#include <pthread.h>

#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "tav_engine/common/diag.h"
#include "tav_engine/common/memory.h"
#include "tav_engine/service/data.h"
#include "tav_engine/service/host_service.h"
#include "tav_engine/service/operator_session.h"
#include "tav_engine/service/viewer.h"
#include "tav_engine/session/run.h"
#include "tav_engine/viewer_win/viewer.h"

namespace tav_engine::service {
namespace {

// The viewer window's thread. Its display connection lives and dies on it; releasing the handle
// closes the window and joins the thread, so nothing of the window outlives its session.
class ViewerThread {
 public:
  ViewerThread(std::string title, std::function<void(input::RemoteInput)> input,
               std::function<void(viewer_win::WindowEnd)> closed) {
    auto done = std::make_shared<std::promise<void>>();
    ended_ = done->get_future();
    thread_ =
        std::thread([done, title = std::move(title), input = std::move(input), closed = std::move(closed)] {
          // Named, so that the window's thread can be told apart in the system's tools (top -H, gdb).
          pthread_setname_np(pthread_self(), "tav-viewer");
          viewer_win::run(title, input, closed);
          done->set_value();
        });
  }
  ~ViewerThread() {
    // A close that comes before the window registered itself is not kept by the window's next
    // run: it is asked again until the thread has ended.
    do viewer_win::close();
    while (ended_.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
    thread_.join();
    common::return_free_memory();
  }
  ViewerThread(const ViewerThread&) = delete;
  ViewerThread& operator=(const ViewerThread&) = delete;

 private:
  std::future<void> ended_;
  std::thread thread_;
};

}  // namespace

Hooks product_hooks() {
  Hooks h;
  h.run = [](Args a, EvSender tx, EvReceiver rx) {
    auto report = tav_engine::run(std::move(a), std::move(tx), std::move(rx));
    // The session's threads have ended: what they freed goes back to the system.
    common::return_free_memory();
    return report;
  };
  h.clock = real_clock();
  h.save_report = [](std::string_view r) {
    if (auto saved = save_report(r); !saved) common::diag("отчёт о сессии не сохранён: " + saved.error());
  };
  h.store_id = [](const std::string& id) {
    if (auto stored = store_id(id); !stored) common::diag("ID не сохранён: " + stored.error());
  };
  h.viewer.open = [](std::string title, std::function<void(input::RemoteInput)> input,
                     std::function<void(viewer_win::WindowEnd)> closed) -> std::shared_ptr<void> {
    try {
      return std::make_shared<ViewerThread>(std::move(title), std::move(input), std::move(closed));
    } catch (const std::system_error&) {
      common::diag("окно не создано");
      return nullptr;
    }
  };
  h.viewer.close = [] { viewer_win::close(); };
  h.viewer.screen = [](uint64_t w, uint64_t h) { viewer_win::host_screen(w, h); };
  return h;
}

HostService HostService::start_with(std::string id, bool synthetic, bool no_audio, UiCallback ui) {
  return start_with_hooks(std::move(id), synthetic, no_audio, std::move(ui), product_hooks());
}

OperatorSession connect(std::string id, std::string code, UiCallback ui, std::function<void()> run_on_ui) {
  return connect_with_hooks(std::move(id), std::move(code), std::move(ui), std::move(run_on_ui),
                            product_hooks());
}

void viewer_focus() {
  viewer_win::focus();
}

void viewer_set_native(bool on) {
  viewer_win::NATIVE = on;
  viewer_win::apply_view();
}

void viewer_set_fullscreen(bool on) {
  viewer_win::FULLSCREEN = on;
  viewer_win::apply_view();
}

}  // namespace tav_engine::service
