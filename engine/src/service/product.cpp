// The façade wired to the real session, clock, report store and viewer window.
#include <thread>

#include "tav_engine/service/data.h"
#include "tav_engine/service/host_service.h"
#include "tav_engine/service/operator_session.h"
#include "tav_engine/service/viewer.h"
#include "tav_engine/session/run.h"
#include "tav_engine/viewer_win/viewer.h"

namespace tav_engine::service {

Hooks product_hooks() {
  Hooks h;
  h.run = [](Args a, EvSender tx, EvReceiver rx) {
    return tav_engine::run(std::move(a), std::move(tx), std::move(rx));
  };
  h.clock = real_clock();
  h.save_report = [](std::string_view r) { save_report(r); };
  h.viewer.open = [](std::string title, std::function<void(input::RemoteInput)> input,
                     std::function<void()> closed) {
    std::thread([title = std::move(title), input = std::move(input), closed = std::move(closed)] {
      viewer_win::run(title, input, closed);
    }).detach();
  };
  h.viewer.close = [] { viewer_win::close(); };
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
