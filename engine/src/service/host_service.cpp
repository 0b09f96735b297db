#include "tav_engine/service/host_service.h"

#include <thread>

#include "tav_engine/common/diag.h"
#include "tav_engine/service/data.h"
#include "tav_engine/service/guess_watch.h"

namespace tav_engine::service {
namespace {

using namespace std::chrono_literals;

// State the host service thread shares with the filters of its attempts.
struct HostShared {
  std::string id;
  bool synthetic = false;
  bool no_audio = false;
  UiCallback ui;
  Hooks hooks;
  std::shared_ptr<CodeCell> code;
  std::shared_ptr<EvSlot> tx;
  std::mutex wrong_mu;
  GuessWatch guesses;
  std::atomic<bool> pause_requested{false};
  std::atomic<bool> session_started{false};

  void emit(UiEvent ev) {
    if (ui) ui(std::move(ev));
  }
  // A started session is over for good: the code it was opened with must not open another.
  void renew_if_started() {
    if (!session_started.exchange(false)) return;
    code->set(new_code());
    std::lock_guard lock(wrong_mu);
    guesses.code_renewed();
  }
  // Ends reported by the thread itself bypass the filter, so they renew the code here.
  void end_for_good(std::string text) {
    renew_if_started();
    emit(UiEvent{UiEvent::Ended{std::move(text)}});
  }
};

// Sits between an attempt and the application: counts wrong codes, renews the code once a started
// session is over for good, and turns the loss of a session that may come back into a notice.
UiCallback make_filter(const std::shared_ptr<HostShared>& sh, std::shared_ptr<OutcomeSlot> outcome,
                       bool began_with_remembered) {
  return [sh, outcome, began_with_remembered](UiEvent ev) {
    // The server may reach this host under another ID than it asked for (its ID is bound to
    // another key): that ID is the one to show, keep and register with from now on. The filter
    // runs on the service thread, which alone reads the ID.
    if (auto* r = std::get_if<UiEvent::Ready>(&ev.v); r && r->id != sh->id) {
      sh->id = r->id;
      sh->hooks.store_id(r->id);
    }
    if (auto* w = std::get_if<UiEvent::WrongCode>(&ev.v)) {
      GuessWatch::Seen seen;
      {
        std::lock_guard lock(sh->wrong_mu);
        seen = sh->guesses.wrong(w->source);
      }
      if (seen.paused && seen.together)
        common::diagf("источники сверх {} отслеживаемых по одному вместе ввели неверный код {} раз подряд",
                      GuessWatch::kTracked, GuessWatch::kInARow);
      else if (seen.paused && !w->source.empty())
        common::diagf("источник {}: неверных кодов подряд — {}, справочная приостановила его", w->source,
                      seen.in_a_row);
      if (seen.renew) {
        sh->code->set(new_code());
        if (!w->source.empty())
          common::diagf("код сменён после {} неверных кодов к нему", GuessWatch::kRenewAfter);
      }
      if (seen.pause_host) {
        sh->pause_requested = true;
        sh->emit(UiEvent{UiEvent::Paused{30}});
      }
    } else if (std::holds_alternative<UiEvent::Started>(ev.v)) {
      {
        std::lock_guard lock(sh->wrong_mu);
        sh->guesses.session_started();
      }
      sh->session_started = true;
    } else if (std::holds_alternative<UiEvent::Ended>(ev.v)) {
      const Outcome o = outcome->get();
      if (o.lost && (o.approved || (began_with_remembered && !o.given_up))) {
        sh->emit(UiEvent{UiEvent::Reconnecting{}});
        return;
      }
      sh->renew_if_started();
    }
    sh->emit(std::move(ev));
  };
}

void host_thread(std::shared_ptr<HostShared> sh) {
  std::optional<Remembered> remembered;
  for (;;) {
    auto [tx, rx] = make_chan<Ev>();
    sh->tx->put(tx);

    Args args = base_args(false);
    args.id = sh->id;
    args.time_limit = NO_LIMIT;
    args.synthetic = sh->synthetic;
    args.no_audio = sh->no_audio;
    args.clipboard_allowed = !sh->synthetic;
    args.outcome = std::make_shared<OutcomeSlot>();
    const std::optional<Remembered> began_with = std::exchange(remembered, std::nullopt);
    args.remembered = began_with;
    args.code = sh->code->get();
    args.live_code = sh->code;
    args.ui = make_filter(sh, args.outcome, began_with.has_value());
    auto outcome = args.outcome;

    Result<std::string> result = sh->hooks.run(std::move(args), tx, std::move(rx));
    tx.reset();
    sh->tx->clear();

    if (sh->pause_requested.exchange(false)) sh->hooks.clock->sleep(30s);

    const Outcome o = outcome->get();
    auto window_left = [&]() -> std::optional<Remembered> {
      if (!began_with || o.given_up || sh->hooks.clock->now() >= began_with->deadline) return std::nullopt;
      return began_with;
    };
    if (o.lost) {
      if (o.approved && o.operator_key) {
        remembered = Remembered{*o.operator_key, sh->hooks.clock->now() + 60s};
      } else if (began_with && !o.given_up) {
        remembered = window_left();
        if (!remembered) sh->end_for_good("связь не восстановилась");
      }
    }
    if (result) {
      sh->hooks.save_report(*result);
      continue;
    }
    if (auto keep = window_left()) {
      remembered = keep;
      sh->hooks.clock->sleep(1s);
      continue;
    }
    sh->end_for_good(result.error());
    sh->hooks.clock->sleep(3s);
  }
}

}  // namespace

HostService HostService::start_with_hooks(std::string id, bool synthetic, bool no_audio, UiCallback ui,
                                          Hooks hooks) {
  auto sh = std::make_shared<HostShared>();
  sh->id = std::move(id);
  sh->synthetic = synthetic;
  sh->no_audio = no_audio;
  sh->ui = std::move(ui);
  sh->hooks = std::move(hooks);
  if (!sh->hooks.clock) sh->hooks.clock = real_clock();
  if (!sh->hooks.store_id) sh->hooks.store_id = store_id;
  sh->code = std::make_shared<CodeCell>(new_code());
  sh->tx = std::make_shared<EvSlot>();
  HostService svc;
  svc.code_ = sh->code;
  svc.tx_ = sh->tx;
  std::thread(host_thread, std::move(sh)).detach();
  return svc;
}

void HostService::disconnect() {
  tx_->post(Ev{Ev::Close{}});
}
void HostService::approve(bool grant) {
  tx_->post(Ev{Ev::Approve{grant}});
}
void HostService::set_rights(bool control, bool clipboard, bool files) {
  tx_->post(Ev{Ev::Rights{control, clipboard, files}});
}
void HostService::send_files(std::vector<std::filesystem::path> paths) {
  tx_->post(Ev{Ev::SendFiles{std::move(paths)}});
}
void HostService::save_offer(std::filesystem::path folder) {
  tx_->post(Ev{Ev::SaveOffer{std::move(folder)}});
}
void HostService::take_image() {
  tx_->post(Ev{Ev::TakeImage{}});
}
void HostService::cancel_transfers() {
  tx_->post(Ev{Ev::CancelTransfers{}});
}

std::string HostService::code() const {
  return code_->get();
}
std::string HostService::renew_code() {
  std::string c = new_code();
  code_->set(c);
  return c;
}

}  // namespace tav_engine::service
