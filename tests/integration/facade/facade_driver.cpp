// Uses only the service façade, as the application does, and prints what it sees:
//   facade_driver host [--inject]           runs the host service; approves every request; with
//                                           --inject the operator's input acts on this display
//   facade_driver operator ID CODE [MS]     connects; closes MS milliseconds after the start
// Lines: "EVENT <name> [<text>]" and, on the host, "CODE <current code>" after each event.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <latch>
#include <mutex>
#include <semaphore>
#include <thread>

#include "support/crash_trace.h"
#include "support/ui_names.h"
#include "tav_engine/service/data.h"
#include "tav_engine/service/host_service.h"
#include "tav_engine/service/operator_session.h"

using namespace tav_engine;

namespace {

std::mutex out_mu;
void line(const std::string& s) {
  std::lock_guard lock(out_mu);
  std::cout << s << std::endl;
}

std::string describe(const UiEvent& e) {
  std::string s = std::string("EVENT ") + tav_test::ui_event_name(e);
  if (auto* end = std::get_if<UiEvent::Ended>(&e.v)) s += " " + end->reason;
  if (auto* r = std::get_if<UiEvent::Ready>(&e.v)) s += " " + r->id;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  tav_test::install_crash_trace();
  if (argc >= 2 && std::strcmp(argv[1], "host") == 0) {
    static service::HostService svc;
    static std::atomic<bool> ready{false};
    const bool inject = argc >= 3 && std::strcmp(argv[2], "--inject") == 0;
    svc = service::HostService::start_with(service::my_id(), !inject, true, [](UiEvent e) {
      line(describe(e));
      if (std::holds_alternative<UiEvent::Incoming>(e.v)) {
        // The request reaches the application on the host service thread; the user answers later.
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          svc.approve(true);
        }).detach();
      }
      while (!ready.load()) std::this_thread::yield();
      line("CODE " + svc.code());
    });
    ready = true;
    line("CODE " + svc.code());
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (argc >= 4 && std::strcmp(argv[1], "operator") == 0) {
    const int close_ms = argc >= 5 ? std::atoi(argv[4]) : -1;
    std::binary_semaphore ended(0);
    static service::OperatorSession session;
    static std::latch assigned(1);  // the session's thread may report before `session` is set
    session = service::connect(argv[2], argv[3], [&](UiEvent e) {
      line(describe(e));
      if (std::holds_alternative<UiEvent::Started>(e.v) && close_ms >= 0) {
        std::thread([close_ms] {
          std::this_thread::sleep_for(std::chrono::milliseconds(close_ms));
          assigned.wait();
          session.close();
        }).detach();
      }
      if (std::holds_alternative<UiEvent::Ended>(e.v)) ended.release();
    });
    assigned.count_down();
    ended.acquire();
    // The viewer thread is detached by design and may still be closing its window: leave without
    // running static destructors under it.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  std::fprintf(stderr, "usage: facade_driver host | operator ID CODE [CLOSE_MS]\n");
  return 2;
}
