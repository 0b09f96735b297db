/*
 * Runs an operator's connection on a detached thread that repeats session attempts through the
 * hooks, while the returned OperatorSession posts the application's requests into whichever
 * attempt is current. The thread and each attempt's UI filter share OperatorShared. The filter
 * opens the viewer window on the first Started, passes it the shown monitor's size and keeps back
 * each attempt's Ended. Once an approved session is lost, attempts repeat inside a 60-second
 * window; when the loop stops, the thread closes the viewer and emits a single Ended with the last
 * text.
 */
#include "tav_engine/service/operator_session.h"

#include <thread>

#include "tav_engine/service/data.h"

namespace tav_engine::service {
namespace {

using namespace std::chrono_literals;

struct OperatorShared {
  std::string id;
  std::string code;
  std::string title;
  UiCallback ui;
  std::function<void()> run_on_ui;  // kept for the application; nothing here needs its thread
  Hooks hooks;
  std::shared_ptr<EvSlot> tx;
  // Shared with close_session callers, so a close from the application or from the window is seen
  // by the thread between attempts.
  std::shared_ptr<std::atomic<bool>> closed;
  std::atomic<bool> viewer_opened{false};
  std::shared_ptr<void> viewer;  // the window's thread; touched only by the operator thread

  void emit(UiEvent ev) {
    if (ui) ui(std::move(ev));
  }
};

// Reason from the attempt's Ended, written by the filter and read by the thread after the run
// returns.
struct EndText {
  std::mutex mu;
  std::optional<std::string> text;
};

UiCallback make_filter(const std::shared_ptr<OperatorShared>& sh, std::shared_ptr<EndText> end_text) {
  return [sh, end_text](UiEvent ev) {
    if (std::holds_alternative<UiEvent::Started>(ev.v)) {
      // exchange makes the window open once for the whole connection, not once per attempt.
      if (!sh->viewer_opened.exchange(true) && sh->hooks.viewer.open) {
        auto tx = sh->tx;
        auto closed = sh->closed;
        sh->viewer = sh->hooks.viewer.open(
            sh->title, [tx](input::RemoteInput in) { tx->post(Ev{Ev::Input{in}}); },
            [tx, closed](viewer_win::WindowEnd how) {
              close_session(tx, closed,
                            how == viewer_win::WindowEnd::Unresponsive ? kViewerUnresponsive : "");
            });
      }
    } else if (auto* m = std::get_if<UiEvent::Monitors>(&ev.v)) {
      // The pictures show the current monitor (the first, when the index is out of the list).
      if (!m->list.empty() && sh->hooks.viewer.screen) {
        const auto& shown = m->current < m->list.size() ? m->list[m->current] : m->list.front();
        sh->hooks.viewer.screen(shown.w, shown.h);
      }
    } else if (auto* e = std::get_if<UiEvent::Ended>(&ev.v)) {
      std::lock_guard lock(end_text->mu);
      end_text->text = e->reason;
      // Each attempt's Ended is kept back; only the thread's final Ended reaches the application.
      return;
    }
    sh->emit(std::move(ev));
  };
}

// A failure is worth retrying when its text contains one of these fragments.
bool retryable_text(const std::string& text) {
  for (const char* part : {"не установилось", "не в сети", "не дождались", "справочная ",
                           "закрыла соединение", "слишком много попыток"}) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

void operator_thread(std::shared_ptr<OperatorShared> sh) {
  std::optional<Instant> window;
  std::string final_text;
  for (;;) {
    auto [tx, rx] = make_chan<Ev>();
    sh->tx->put(tx);
    Args args = base_args(true);
    args.id = sh->id;
    args.code = sh->code;
    args.viewer = true;
    args.clipboard_allowed = true;
    args.time_limit = NO_LIMIT;
    if (window) args.connect_timeout = 4s;
    args.outcome = std::make_shared<OutcomeSlot>();
    auto end_text = std::make_shared<EndText>();
    args.ui = make_filter(sh, end_text);
    auto outcome = args.outcome;

    Result<std::string> result = sh->hooks.run(std::move(args), tx, std::move(rx));
    tx.reset();
    sh->tx->clear();
    const Outcome o = outcome->get();

    std::string text;
    if (result) {
      sh->hooks.save_report(*result);
      std::lock_guard lock(end_text->mu);
      text = end_text->text.value_or("сессия закончилась");
    } else {
      text = result.error();
    }
    final_text = text;
    // A close by the user ends the loop whatever the outcome.
    if (sh->closed->load()) break;

    bool retryable;
    // The first loss of an approved session opens the 60-second window and tells the application
    // it is reconnecting.
    if (!window && o.approved && o.lost) {
      window = sh->hooks.clock->now() + 60s;
      sh->emit(UiEvent{UiEvent::Reconnecting{}});
      retryable = true;
    } else {
      retryable = o.lost || retryable_text(text);
    }
    // Without a window, or after a failure that is neither a loss nor a known transient text, the
    // loop ends.
    if (!window || !retryable) break;
    // A text mentioning the pass, or a window that has run out, ends with the reconnect failure
    // text; e.g. a window set at t=100 s stops retries once now reaches 160 s.
    if (text.find("пропуск") != std::string::npos || !(*window > sh->hooks.clock->now())) {
      final_text = "связь не восстановилась";
      break;
    }
    // An attempt that was approved again restarts the window and retries at once; otherwise the
    // next try waits 3.5 s.
    if (o.approved) {
      window = sh->hooks.clock->now() + 60s;
    } else {
      sh->hooks.clock->sleep(3500ms);
      // The user may have closed the session while we waited: no new attempt then.
      if (sh->closed->load()) break;
    }
  }
  // The window is asked to close before the handle holding its thread is released.
  if (sh->hooks.viewer.close) sh->hooks.viewer.close();
  sh->viewer.reset();  // waits for the window's thread
  sh->emit(UiEvent{UiEvent::Ended{final_text}});
}

}  // namespace

void close_session(const std::shared_ptr<EvSlot>& tx, const std::shared_ptr<std::atomic<bool>>& closed,
                   std::string reason) {
  // closed is set before the post, so the thread, seeing the attempt end, does not start another.
  closed->store(true);
  tx->post(Ev{Ev::Close{std::move(reason)}});
}

OperatorSession connect_with_hooks(std::string id, std::string code, UiCallback ui,
                                   std::function<void()> run_on_ui, Hooks hooks) {
  auto sh = std::make_shared<OperatorShared>();
  // The title is built before id is moved from on the next line.
  sh->title = "Tavro — " + grouped(id);
  sh->id = std::move(id);
  sh->code = std::move(code);
  sh->ui = std::move(ui);
  sh->run_on_ui = std::move(run_on_ui);
  sh->hooks = std::move(hooks);
  if (!sh->hooks.clock) sh->hooks.clock = real_clock();
  sh->tx = std::make_shared<EvSlot>();
  sh->closed = std::make_shared<std::atomic<bool>>(false);
  OperatorSession s;
  s.tx_ = sh->tx;
  s.closed_ = sh->closed;
  std::thread(operator_thread, std::move(sh)).detach();
  return s;
}

void OperatorSession::save_offer(std::filesystem::path folder) {
  tx_->post(Ev{Ev::SaveOffer{std::move(folder)}});
}
void OperatorSession::send_files(std::vector<std::filesystem::path> paths) {
  tx_->post(Ev{Ev::SendFiles{std::move(paths)}});
}
void OperatorSession::take_image() {
  tx_->post(Ev{Ev::TakeImage{}});
}
void OperatorSession::set_monitor(uint8_t index) {
  tx_->post(Ev{Ev::Monitor{index}});
}
void OperatorSession::set_quality(uint8_t mode) {
  // QUALITY is kept process-wide: on_verdict sends it to the host whenever an attempt is approved,
  // so a reconnect keeps the chosen mode.
  QUALITY = mode;
  tx_->post(Ev{Ev::Quality{mode}});
}
void OperatorSession::cancel_transfers() {
  tx_->post(Ev{Ev::CancelTransfers{}});
}
void OperatorSession::press_special_key(std::string id) {
  tx_->post(Ev{Ev::Combo{std::move(id)}});
}
void OperatorSession::close() {
  close_session(tx_, closed_);
}

}  // namespace tav_engine::service
