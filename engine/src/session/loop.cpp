// The session loop, its waits, the dispatch of Ev and the end sequence.
#include "loop.h"

#include <thread>

#include "tav_engine/common/clock.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/stamps.h"
#include "tav_engine/signal/messages.h"
#include "tav_engine/viewer_win/viewer.h"

namespace tav_engine {

using common::diagf;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

enum class Turn { Go, Leave };

// An operator sends its offer once its relay is allocated, a second or two after "session".
// Whoever knows a host's ID gets a "session", so the host does not wait for an offer the whole
// connection time: that would let anyone asking in a loop keep real operators out.
constexpr auto kOfferWait = 5s;

bool offer_queued(LoopContext& ctx) {
  return ctx.rx.any_queued([](const Ev& e) {
    auto* s = std::get_if<Ev::Sig>(&e.v);
    return s && std::holds_alternative<signal::Sig::Signal>(s->sig.v);
  });
}

// Periodic duties at the start of a turn; Leave when the loop must end.
Turn duties(LoopContext& ctx) {
  Peer& p = ctx.peer;
  Args& a = ctx.args;
  p.check_timeouts();
  p.report_knocks();
  const auto now = steady_clock::now();
  if (p.meta_channel && p.connected_at) {
    if (now - p.last_keepalive >= 1s) {
      p.last_keepalive = now;
      p.send_msg(MsgTag::KeepAlive);
    }
    if (p.ending.stop()) return Turn::Leave;
    auto datagrams_waiting = [&] {
      return ctx.rx.any_queued([](const Ev& e) { return std::holds_alternative<Ev::Udp>(e.v); });
    };
    p.release_input_when_silent(now, datagrams_waiting);
    // A loop that fell behind its own queue (a starved machine) judges the silence only once it
    // has handled what waits there: the datagrams that prove the peer alive may be among it.
    if (now - p.last_datagram > 5s && !datagrams_waiting()) {
      p.lost = true;
      p.ending.stop_now("соединение потеряно: нет пакетов 5 с");
      return Turn::Leave;
    }
  }
  if (p.ending.stop()) return Turn::Leave;
  // The host counts its session from set-up, the operator from the moment the connection stood.
  std::optional<Instant> since = a.operator_role ? p.connected_at : std::optional<Instant>(ctx.setup_at);
  if (since) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *since).count();
    if (secs >= 0 && static_cast<uint64_t>(secs) >= a.time_limit) return Turn::Leave;
  }
  // A loop that fell behind (its own relay allocation, a starved machine) looks at its queue first.
  if (!a.operator_role && !p.answered_offer && now - ctx.setup_at > kOfferWait && !offer_queued(ctx)) {
    p.lost = true;
    p.ending.stop_now("предложение соединения не пришло");
    return Turn::Leave;
  }
  // Both sides give the connection the same time from "session" on: a peer that never completes
  // the connection must not tie the other side up.
  if (!p.connected_at && now - ctx.setup_at > a.connect_timeout) {
    p.lost = true;
    p.ending.stop_now("соединение не установилось");
    return Turn::Leave;
  }
  if (p.turn) {
    if (auto refresh = p.turn->poll(now)) p.send_to(p.turn->server(), *refresh);
  }
  return Turn::Go;
}

Result<void> dispatch(LoopContext& ctx, Ev ev) {
  Peer& p = ctx.peer;
  return std::visit(
      [&](auto& e) -> Result<void> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Ev::Udp>) {
          if (p.bottleneck) {
            p.bottleneck->push(steady_clock::now(), std::move(e.data), e.source);
            return {};
          }
          return p.on_udp(e.data, e.source);
        } else if constexpr (std::is_same_v<E, Ev::Frame>) {
          common::stamp(common::Stamp::Dispatched, e.frame.capture_us, common::now_us());
          if (p.capture) {
            if (auto h = p.rc.frame_hold(common::now_us())) p.capture_ctl->raise_hold_until(*h);
          }
          return p.send_frame(std::move(e.frame));
        } else if constexpr (std::is_same_v<E, Ev::Audio>) {
          return p.send_audio(e.packet, e.ts);
        } else if constexpr (std::is_same_v<E, Ev::Sig>) {
          return p.on_sig(std::move(e.sig));
        } else if constexpr (std::is_same_v<E, Ev::Input>) {
          return p.send_input(e.input);
        } else if constexpr (std::is_same_v<E, Ev::Close>) {
          if (!e.reason.empty())
            p.ending.stop_now(e.reason);
          else
            p.ending.stop_now(p.is_operator ? "оператор закрыл окно" : "отключено на этом компьютере");
        } else if constexpr (std::is_same_v<E, Ev::Approve>) {
          p.approve(e.grant);
        } else if constexpr (std::is_same_v<E, Ev::Rights>) {
          const bool control_withdrawn = p.allow_control && !e.control;
          const bool clipboard_before = p.allow_clipboard, files_before = p.allow_files;
          p.allow_control = e.control;
          p.allow_clipboard = e.clipboard;
          p.allow_files = e.files;
          // Keys and buttons the operator holds must not stay pressed once control is gone.
          if (control_withdrawn && p.injector_tx) p.injector_tx.release_held();
          p.rights_changed(clipboard_before, files_before);
        } else if constexpr (std::is_same_v<E, Ev::SendFiles>) {
          if (p.transfers_admitted() && p.allow_files) p.send_files(e.paths);
        } else if constexpr (std::is_same_v<E, Ev::CancelTransfers>) {
          p.abort_transfers("отменено");
        } else if constexpr (std::is_same_v<E, Ev::SaveOffer>) {
          p.save_offer(e.folder);
        } else if constexpr (std::is_same_v<E, Ev::TakeImage>) {
          p.take_image();
        } else if constexpr (std::is_same_v<E, Ev::ListOffer>) {
          p.list_offer(e.offer, std::move(e.reply));
        } else if constexpr (std::is_same_v<E, Ev::PullStream>) {
          p.pull_stream(e.offer, e.index, e.token, std::move(e.reply));
        } else if constexpr (std::is_same_v<E, Ev::CancelPull>) {
          p.cancel_pull(e.offer, e.index, e.token);
        } else if constexpr (std::is_same_v<E, Ev::Clip>) {
          p.on_local_clip(std::move(e.clip));
        } else if constexpr (std::is_same_v<E, Ev::Disk>) {
          p.on_disk();
        } else if constexpr (std::is_same_v<E, Ev::Quality>) {
          p.send_msg(MsgTag::Quality, {&e.mode, 1});
        } else if constexpr (std::is_same_v<E, Ev::Monitor>) {
          p.send_msg(MsgTag::SelectMonitor, {&e.index, 1});
        } else if constexpr (std::is_same_v<E, Ev::Combo>) {
          p.press_combo(e.id);
        }
        return {};
      },
      ev.v);
}

// How long the loop may wait for the next event.
std::chrono::microseconds wait_for(LoopContext& ctx, Instant now) {
  Peer& p = ctx.peer;
  auto w = std::chrono::duration_cast<std::chrono::microseconds>(ctx.stack_timeout - now);
  if (w < 0us) w = 0us;
  std::chrono::microseconds cap = 100ms;
  if (p.capture) {
    auto& f = p.capture->flags();
    if (f.held.load() || f.keyframe_at.load() != 0 || p.capture->polish_pending()) cap = 10ms;
  }
  w = std::min(w, cap);
  if (auto n = p.pacer.next_send_in(now))
    w = std::min(w, std::chrono::duration_cast<std::chrono::microseconds>(*n));
  if (p.bottleneck) {
    if (auto n = p.bottleneck->next_release_in(now))
      w = std::min(w, std::chrono::duration_cast<std::chrono::microseconds>(*n));
  }
  if (p.held_move) w = std::min<std::chrono::microseconds>(w, 8ms);
  if (!p.out_queue.empty()) w = std::min<std::chrono::microseconds>(w, 20ms);
  return std::max(w, 0us);
}

// The turns of the loop until it ends: normally, or with the error of a failed step.
Result<void> run_turns(LoopContext& ctx) {
  Peer& p = ctx.peer;
  Args& a = ctx.args;
  std::optional<Instant> turn_began;
  for (;;) {
    // A turn that takes seconds holds every send of this side, keep-alives included; the journal
    // says so, since the peer will soon see only silence.
    const auto began = steady_clock::now();
    if (turn_began && began - *turn_began > 2s)
      diagf("сессия: шаг цикла занял {} мс",
            std::chrono::duration_cast<std::chrono::milliseconds>(began - *turn_began).count());
    turn_began = began;
    if (duties(ctx) == Turn::Leave) break;
    if (a.operator_role && p.meta_channel && (!p.last_ping || steady_clock::now() - *p.last_ping >= 500ms)) {
      p.last_ping = steady_clock::now();
      p.write_on(p.meta_channel, ping_msg(common::now_us()));
      auto d = p.drain();
      if (!d) return fail(d.error());
      ctx.stack_timeout = *d;
    }
    if (a.operator_role) {
      if (a.keyframe_every > 0 && p.connected_at) {
        const auto period = std::chrono::duration_cast<steady_clock::duration>(
            std::chrono::duration<double>(a.keyframe_every));
        if (!ctx.last_trial_keyframe) ctx.last_trial_keyframe = steady_clock::now();
        if (steady_clock::now() - *ctx.last_trial_keyframe >= period) {
          ctx.last_trial_keyframe = steady_clock::now();
          if (p.recv.request_keyframe(steady_clock::now(), p.video_writable())) p.request_keyframe();
        }
      }
      if (auto r = p.feedback_tick(); !r) return fail(r.error());
      if (p.bottleneck) {
        while (auto d = p.bottleneck->pop_due(steady_clock::now())) {
          if (auto r = p.on_udp(d->bytes, d->source); !r) return fail(r.error());
        }
      }
    } else {
      p.start_admitted();
      p.pace();
      if (!p.announced && p.capture && p.meta_channel) {
        const std::string name = p.capture->encoder_name();
        if (p.send_msg(MsgTag::EncoderName, as_bytes(name))) {
          const uint8_t windows = 1;
          p.announced = p.send_msg(MsgTag::Platform, {&windows, 1});
        }
      }
      if (p.capture) {
        if (p.capture->flags().monitors_changed.exchange(false)) p.send_monitors();
        p.capture->flush_skipped();
        p.capture->refresh_keyframe();
        p.capture->polish();
      }
    }
    auto wait = wait_for(ctx, steady_clock::now());
    if (auto r = p.flush_move(); !r) return fail(r.error());
    if (p.held_move) wait = std::min<std::chrono::microseconds>(wait, 8ms);
    auto combo = p.pump_combo();
    if (!combo) return fail(combo.error());
    if (*combo) wait = std::min(wait, **combo);
    if (p.pump_clip()) {
      auto d = p.drain();
      if (!d) return fail(d.error());
      ctx.stack_timeout = *d;
    }
    if (!p.out_queue.empty()) wait = std::min<std::chrono::microseconds>(wait, 20ms);

    auto ev = ctx.rx.recv_for(wait);
    const auto now = steady_clock::now();
    if (ev) {
      if (auto r = dispatch(ctx, std::move(*ev)); !r) return fail(r.error());
    } else if (ev.error() == RecvError::Disconnected) {
      break;
    }
    // The stack's timers run whenever they are due, also while events keep arriving.
    if (now >= ctx.stack_timeout) {
      if (auto r = p.rtc.handle_timeout(now); !r) return fail("webrtc: " + r.error());
    }
    auto d = p.drain();
    if (!d) return fail(d.error());
    ctx.stack_timeout = *d;
  }
  return {};
}

}  // namespace

Result<std::string> run_loop(LoopContext& ctx) {
  Peer& p = ctx.peer;
  Args& a = ctx.args;
  auto turns = run_turns(ctx);
  // The end sequence. Its first steps run however the loop ended: nothing the operator holds
  // stays pressed while the session winds down, and a partial file must not stay on disk, nor
  // the peer's offer on this computer's clipboard, after a failed step either.
  if (p.injector_tx) p.injector_tx.release_held();
  p.abort_transfers("связь прервалась");
  p.offer_gone();
  if (!turns) return fail(turns.error());
  if (a.outcome) {
    a.outcome->update([&](Outcome& o) {
      if (p.peer_key) o.operator_key = p.peer_key->bytes;
      o.approved = p.started;
      o.lost = p.lost;
    });
  }
  if (a.ui) a.ui(UiEvent{UiEvent::Ended{p.ending.stop().value_or("время сессии вышло")}});
  const double session_s =
      p.connected_at ? std::chrono::duration<double>(steady_clock::now() - *p.connected_at).count() : 0.0;
  uint64_t skipped = 0;
  std::string encoder_name;
  if (p.capture) {
    skipped = p.capture->flags().skipped.load();
    encoder_name = p.capture->encoder_name();
  }
  p.signal.send(signal::bye_msg(p.sid, !p.lost));
  p.capture_ctl.reset();
  if (p.capture) {
    p.capture->stop();
    p.capture.reset();
  }
  if (p.turn) p.send_to(p.turn->server(), p.turn->deallocate());
  p.decoder_tx.reset();
  const uint64_t decoder_errors = ctx.join_decoder();
  std::this_thread::sleep_for(200ms);
  // The decoder has ended: every picture it recorded goes into the latency figures now.
  p.recv.take_decoded(*ctx.decoded);
  p.count_decoded(true);

  ReportInput in{a, report_facts(p), ctx.candidate_texts, ctx.relay_text, session_s};
  in.decoder_errors = decoder_errors;
  in.counters = ProcessCounters::now().since(ctx.counters_at_start);
  in.skipped = skipped;
  in.encoder_name = encoder_name;
  in.pictures_shown = viewer_win::shown_count();
  return build_report(in);
}

}  // namespace tav_engine
