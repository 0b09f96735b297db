// Stack events, the hellos, the access code, approval, verdicts and the attempt's time-outs.
#include <fmt/format.h>

#include "peer.h"
#include "tav_engine/common/clock.h"
#include "tav_engine/common/counters.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/json.h"
#include "tav_engine/common/stamps.h"
#include "tav_engine/common/text.h"
#include "tav_engine/identity/known_hosts.h"
#include "tav_engine/identity/label.h"
#include "tav_engine/input/combo.h"
#include "tav_engine/input/keys.h"
#include "tav_engine/input/remote_input.h"
#include "tav_engine/sendpath/messages.h"
#include "tav_engine/service/operator_session.h"
#include "tav_engine/signal/messages.h"

namespace tav_engine {

using common::diag;
using common::diagf;
using std::chrono::steady_clock;

namespace {

// Text payloads from the peer are read leniently: broken UTF-8 becomes U+FFFD.
std::string lenient_text(std::span<const uint8_t> b) {
  return common::lossy_utf8(as_text(b));
}

// Gives an empty string when j is not an object, the key is absent or its value is not a string,
// so a missing member and a wrongly typed one read alike.
std::string str_member(const common::Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What an operator's program says of its own pass when it comes without one: a text of the peer's,
// shown only in this computer's log, cleaned and cut like a device name.
std::string pass_problem_of(const common::Json& hello) {
  return identity::clean_label(str_member(hello, "pass_problem"));
}

// A system clock set before the epoch gives 0 rather than wrapping in the cast to unsigned.
uint64_t unix_now() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() > 0 ? static_cast<uint64_t>(s.count()) : 0;
}

}  // namespace

void Peer::notify(UiEvent ev) {
  if (ui) ui(std::move(ev));
}

// The stop is only scheduled from this moment; check_timeouts carries it out through ending.check.
void Peer::end_soon(std::string reason) {
  ending.end_soon(std::move(reason), common::now_us());
}

// The live code, which the host may renew while it waits, wins over the fixed one; with neither,
// on_access_code returns before comparing.
std::string Peer::expected_code() const {
  if (live_code) return live_code->get();
  return code.value_or("");
}

// Both sides order the digests as operator first, host second, so each side signs and checks the
// same binding; a missing remote fingerprint leaves an empty span.
Result<identity::Digest> Peer::binding() const {
  auto fp = rtc.fingerprints();
  std::span<const uint8_t> local = fp.local.digest;
  std::span<const uint8_t> remote;
  if (fp.remote) remote = fp.remote->digest;
  return is_operator ? identity::binding(sid, local, remote) : identity::binding(sid, remote, local);
}

void Peer::on_event(tav_rtc::Event ev) {
  const auto now = steady_clock::now();
  if (std::holds_alternative<tav_rtc::Connected>(ev)) {
    diagf("соединение установлено за {} мс",
          std::chrono::duration_cast<std::chrono::milliseconds>(now - started_at).count());
    // connected_at starts the 15-second wait for the access code in check_timeouts and makes a
    // later ICE Disconnected count as a loss.
    connected_at = now;
    start_capture();
    return;
  }
  if (auto* st = std::get_if<tav_rtc::IceState>(&ev)) {
    diagf("ICE: {}", tav_rtc::ice_state_name(st->state));
    if (st->state == tav_rtc::IceConnectionState::Disconnected) {
      // A Disconnected before Connected is a failed connect, not a lost session.
      lost = connected_at.has_value();
      ending.stop_now("соединение потеряно (ICE Disconnected)");
    } else if (st->state == tav_rtc::IceConnectionState::Failed) {
      // No path is left (checks or consent ran out): nothing will ever arrive again.
      lost = true;
      ending.stop_now("соединение потеряно (ICE Failed)");
    }
    return;
  }
  if (auto* m = std::get_if<tav_rtc::MediaAdded>(&ev)) {
    if (m->kind == tav_rtc::MediaKind::Audio) {
      audio_mid = m->mid;
      start_audio();
    } else {
      video_mid = m->mid;
    }
    return;
  }
  if (auto* d = std::get_if<tav_rtc::MediaData>(&ev)) {
    on_media(std::move(*d));
    return;
  }
  if (auto* o = std::get_if<tav_rtc::ChannelOpen>(&ev)) {
    // Every channel opened under another label is taken as the meta channel, and a host that has a
    // key greets over it with its device label, public key and signature over the binding.
    if (o->label == "clip") {
      clip_channel = o->id;
      return;
    }
    meta_channel = o->id;
    if (!is_operator && host_key) {
      auto b = binding();
      if (!b) return;  // no fingerprints: nothing to prove the host over
      common::Json hello = {{"device", identity::device_label()},
                            {"key", host_key->public_key().b64()},
                            {"sig", identity::sig_b64(*host_key, *b)}};
      send_msg(MsgTag::HostHello, as_bytes(common::json_dump(hello)));
    }
    return;
  }
  if (auto* c = std::get_if<tav_rtc::ChannelData>(&ev)) {
    if (c->binary && !c->data.empty()) on_message(c->id, c->data);
    return;
  }
  if (auto* s = std::get_if<tav_rtc::MediaIngressStats>(&ev)) {
    // rtt and loss keep their last values when these stats bring none, while the NACK and PLI
    // counts are always replaced.
    if (s->rtt_ms) rx_rtt_ms = s->rtt_ms;
    if (s->loss) rx_loss = s->loss;
    rx_nacks = s->nacks;
    rx_plis = s->plis;
    return;
  }
  if (auto* e = std::get_if<tav_rtc::EgressBitrate>(&ev)) {
    // Rate estimates and key-frame requests steer only the host's rate control.
    if (!is_operator) rc.on_estimate(static_cast<double>(e->bps), now, capture_ctl ? &*capture_ctl : nullptr);
    return;
  }
  if (std::holds_alternative<tav_rtc::KeyframeRequest>(ev)) {
    if (!is_operator) rc.on_keyframe_request(now, common::now_us(), links());
    return;
  }
}

void Peer::on_media(tav_rtc::MediaData&& d) {
  // Media is taken only from an admitted peer: an operator before the verdict, or a host that
  // answered with send-only media, gets nothing played or decoded.
  if (!is_operator || !started) return;
  // Audio is told apart by the mid remembered from MediaAdded; the player starts on the first
  // packet.
  if (audio_mid && *audio_mid == d.mid) {
    ++audio_received;
    if (!player) player = audio::Player::start();
    player->push(std::move(d.data));
    return;
  }
  // Without a MediaAdded for video, the first non-audio mid becomes the video one.
  if (!video_mid) video_mid = d.mid;
  // The RTP time cut to 32 bits is the frame's key for stamps, timing and the decoder job.
  const uint32_t key = static_cast<uint32_t>(d.rtp_time);
  const uint64_t now_us = common::now_us();
  common::stamp(common::Stamp::Received, key, now_us);
  recv.on_video_frame(key, now_us, d.data.size(), d.keyframe);
  ++frames_received;
  bytes_received += d.data.size();
  // A gap in the frame sequence asks for a key frame when recv says one is due given whether video
  // is writable.
  if (!d.contiguous) {
    ++frame_gaps;
    if (recv.request_keyframe(steady_clock::now(), video_writable())) request_keyframe();
  }
  if (decoder_tx) {
    // A decoder that cannot keep up loses frames here instead of queueing without end; what
    // follows a lost frame needs a key frame to decode again.
    const Sent sent = decoder_tx.send_bounded(
        DecJob{std::make_shared<const Bytes>(std::move(d.data)), key, common::now_us()}, MAX_DECODER_QUEUE);
    if (sent == Sent::Full) {
      common::DEC_DROPPED.fetch_add(1);
      if (recv.request_keyframe(steady_clock::now(), video_writable())) request_keyframe();
    }
  }
}

// The caller passes only non-empty binary data, so msg[0] exists. Recognised tags are routed by
// role and admission; those that break out, and unrecognised ones, go on to last_stage.
void Peer::on_message(tav_rtc::ChannelId ch, std::span<const uint8_t> msg) {
  const size_t n = msg.size();
  const uint8_t tag = msg[0];
  const auto payload = msg.subspan(1);
  if (recognised(tag, n)) {
    switch (static_cast<MsgTag>(tag)) {
      case MsgTag::Ping:
        // Pings are answered on the channel they came on.
        write_on(ch, pong_msg(msg, common::now_us()));
        return;
      case MsgTag::Pong: {
        // Pongs on "clip" answer the pings sent behind finished transfers; they say nothing about
        // the path's delay, which the transfer's own backlog would distort.
        if (clip_channel && ch == *clip_channel) return on_clip_pong(get_be(msg.data() + 1, 8));
        // ping is told whether output was still queued when the pong came.
        auto eff = ping.on_pong(msg, common::now_us(), !out_queue.empty());
        if (!eff.line.empty()) diag(eff.line);
        if (eff.cut_clip_rate) clip.cut(steady_clock::now());
        return;
      }
      case MsgTag::FrameTiming: {
        if (auto t = parse_frame_timing(msg)) recv.on_timing(*t);
        return;
      }
      case MsgTag::EncoderName:
        peer_encoder = lenient_text(payload);
        return;
      case MsgTag::Platform: {
        // The peer's platform byte picks the special key combinations offered to the user.
        platform = payload[0];
        UiEvent::SpecialKeys keys;
        for (const auto& c : input::combos_for(payload[0]))
          keys.keys.push_back({std::string(c.id), std::string(c.label), std::string(c.hint)});
        notify(UiEvent{std::move(keys)});
        return;
      }
      case MsgTag::AccessCode:
        // Each role takes only its own messages; one meant for the other role breaks out to
        // last_stage.
        if (!is_operator) return on_access_code(payload);
        break;
      case MsgTag::Verdict:
        if (is_operator) return on_verdict(payload[0]);
        break;
      case MsgTag::OperatorHello:
        if (!is_operator && host_key) return on_operator_hello(payload);
        break;
      case MsgTag::HostHello:
        if (is_operator) return on_host_hello(payload);
        break;
      case MsgTag::ClipText:
        if (approved && allow_clipboard) return on_clip_text(payload);
        break;
      case MsgTag::FileChunk:
        // A chunk needs the tag and a 4-byte transfer id; chunks for a transfer other than the
        // incoming one are dropped silently.
        if (n >= 5 && transfers_admitted()) {
          if (incoming && incoming->id == get_be(msg.data() + 1, 4)) on_file_chunk(msg.subspan(5));
          return;
        }
        break;
      case MsgTag::FileCancel:
        if (incoming && incoming->id == get_be(msg.data() + 1, 4))
          drop_file_in("отменено на другом компьютере");
        return;
      case MsgTag::FileRefuse:
        return on_refused(static_cast<uint32_t>(get_be(msg.data() + 1, 4)));
      case MsgTag::FileBegin:
        return on_file_begin(payload);
      case MsgTag::FileResult:
        return on_file_result(payload);
      case MsgTag::Offer:
        return on_offer(payload);
      case MsgTag::Request:
        return on_request(payload);
      case MsgTag::PullFailed:
        return on_pull_fail(payload);
      case MsgTag::ListRequest:
        return on_list_request(payload);
      case MsgTag::List:
        return on_list(payload);
      case MsgTag::Quality:
        // Quality and monitor choices are honoured only by an approved host.
        if (!is_operator && approved) {
          rc.set_quality(payload[0], steady_clock::now(), capture_ctl ? &*capture_ctl : nullptr);
          return;
        }
        break;
      case MsgTag::SelectMonitor:
        if (!is_operator && approved) return select_monitor(payload[0]);
        break;
      case MsgTag::Monitors:
        if (is_operator) {
          if (auto m = parse_monitors(payload)) notify(UiEvent{std::move(*m)});
          return;
        }
        break;
      default:
        break;
    }
  }
  last_stage(msg);
}

void Peer::last_stage(std::span<const uint8_t> msg) {
  const uint8_t tag = msg[0];
  const size_t n = msg.size();
  // Tags 20 to 23 are decoded as remote input, and only by an approved host that allows control.
  if (!is_operator && tag >= 20 && tag <= 23 && approved && allow_control) {
    auto in = input::decode(msg);
    if (!in) return;
    ++inputs_received;
    if (injector_tx) {
      // A full injector queue drops the event; the static limit is shared by every Peer in the
      // process, so the warning stays rare across sessions.
      if (injector_tx.send(*in) == Sent::Full) {
        ++inputs_dropped;
        static common::DiagLimit limit;
        if (limit.take()) diag("управление: события не успевают выполняться, лишние отброшены");
      }
    } else if (auto* k = std::get_if<input::Key>(&*in)) {
      diag(input::synthetic_key_line(*k));
    }
    return;
  }
  // Acks and feedback are taken only at their exact lengths, 9 and 25 bytes.
  if (n == 9 && tag == static_cast<uint8_t>(MsgTag::DecodedAck)) {
    ++acks_received;
    return;
  }
  if (n == 25 && tag == static_cast<uint8_t>(MsgTag::Feedback)) {
    if (auto v = parse_feedback(msg)) rc.on_feedback(steady_clock::now(), common::now_us(), *v, links());
  }
}

// Operator side: with an identity the host's hello is checked first, then OperatorHello goes out
// before the code, because a host with a key turns down a code that arrives before an accepted
// hello. Without an identity only the code is sent, and only if there is one.
void Peer::on_host_hello(std::span<const uint8_t> payload) {
  if (identity) {
    if (auto r = check_host_hello(payload); !r) {
      diagf("подключение к {} остановлено: {}", peer_id, r.error());
      ending.stop_now(r.error());
      return;
    }
    host_verified = true;
    common::Json hello = {{"cert", identity->cert.text},
                          {"device", identity::device_label()},
                          {"key", identity->key.public_key().b64()},
                          {"sig", identity::sig_b64(identity->key, *binding())}};
    // The pass problem is told only when there is no certificate to show.
    if (identity->cert.text.empty() && !pass_problem.empty()) hello["pass_problem"] = pass_problem;
    send_msg(MsgTag::OperatorHello, as_bytes(common::json_dump(hello)));
    // With an identity the code goes out even when empty.
    send_msg(MsgTag::AccessCode, as_bytes(code.value_or("")));
  } else if (code) {
    send_msg(MsgTag::AccessCode, as_bytes(*code));
  }
}

Result<void> Peer::check_host_hello(std::span<const uint8_t> payload) {
  auto j = common::json_parse(as_text(payload));
  if (!j) return fail("непонятный ответ компьютера");
  auto key = identity::public_from_b64(str_member(*j, "key"));
  if (!key) return fail(key.error());
  auto b = binding();
  // The signature is checked before check_known_host, so a key is remembered for peer_id only
  // after it has signed this connection's binding.
  if (!b || !identity::verify_b64(*key, *b, str_member(*j, "sig")))
    return fail("компьютер не подтвердил соединение — возможен перехват, подключение остановлено");
  auto first = identity::check_known_host(peer_id, *key, host_proved);
  if (!first) return fail(first.error());
  if (*first) diagf("ключ компьютера {} запомнен (первое подключение)", peer_id);
  peer_device = identity::clean_label(str_member(*j, "device"));
  return {};
}

Result<std::pair<std::string, identity::PublicKey>> Peer::check_operator_hello(
    std::span<const uint8_t> payload) {
  auto j = common::json_parse(as_text(payload));
  if (!j) return fail("непонятное сообщение");
  const std::string cert = str_member(*j, "cert");
  std::string name;
  identity::PublicKey key;
  // With no certificate and a pass required, the failure quotes the operator program's own pass
  // problem when it sent one.
  if (cert.empty() && identity::pass_required()) {
    const std::string problem = pass_problem_of(*j);
    return fail(problem.empty() ? "оператор без пропуска"
                                : "оператор без пропуска (у него: " + problem + ")");
  }
  // Without a certificate the bare key from the hello is used and the name stays empty; with one,
  // name and key come from a certificate checked against the master key at the current Unix time.
  if (cert.empty()) {
    auto k = identity::public_from_b64(str_member(*j, "key"));
    if (!k) return fail(k.error());
    key = *k;
  } else {
    auto master = identity::master_key();
    if (!master) return fail("в программе нет главного ключа");
    auto c = identity::Certificate::verify(cert, *master, unix_now());
    if (!c) return fail(c.error());
    name = c->name;
    key = c->key;
  }
  auto b = binding();
  if (!b || !identity::verify_b64(key, *b, str_member(*j, "sig")))
    return fail("подпись соединения не сошлась");
  peer_device = identity::clean_label(str_member(*j, "device"));
  return std::pair{name, key};
}

void Peer::on_operator_hello(std::span<const uint8_t> payload) {
  auto r = check_operator_hello(payload);
  if (!r) {
    diagf("пропуск оператора не принят: {}", r.error());
    // The verdict is sent first and the end only scheduled.
    verdict(Verdict::PassRejected);
    end_soon("пропуск оператора не прошёл проверку");
    return;
  }
  if (r->first.empty()) {
    // The hello is parsed again only for the log line.
    auto j = common::json_parse(as_text(payload));
    const std::string problem = j ? pass_problem_of(*j) : std::string();
    diagf("оператор без пропуска{}, подпись соединения проверена",
          problem.empty() ? "" : " (у него: " + problem + ")");
  } else {
    diagf("пропуск оператора «{}» проверен", r->first);
  }
  hello_ok = true;
  peer_key = r->second;
  peer_name = r->first;
}

void Peer::on_access_code(std::span<const uint8_t> payload) {
  // A host with a key takes a code only after an accepted OperatorHello.
  if (host_key && !hello_ok) {
    verdict(Verdict::PassRejected);
    end_soon("подключались без пропуска оператора");
    return;
  }
  const std::string text = lenient_text(payload);
  if (!code && !live_code) return;
  // Once approved, further codes are ignored.
  if (approved) return;
  const auto now = steady_clock::now();
  // A code arriving while a right one already awaits the user's answer counts as wrong: a second
  // right code ends the attempt with WrongCode.
  const bool right = !waiting_since && text == expected_code();
  // The server counts wrong codes per source, whichever way they were shown.
  if (server_counts) signal.send(signal::tried_msg(sid, right));
  if (right) {
    waiting_since = now;
    // The operator remembered after a lost session, with the same key and before the deadline, is
    // admitted without asking the user.
    if (remembered && peer_key && remembered->key == peer_key->bytes && now < remembered->deadline) {
      diag("тот же оператор после обрыва — разрешено");
      approve(true);
      return;
    }
    common::MONITOR = 0;
    notify(UiEvent{UiEvent::Incoming{peer_name, peer_device}});
    return;
  }
  // A wrong code is reported with the peer's source tag, on which the service's guess counting
  // keys, and the attempt ends.
  diagf("источник {} ввёл неверный код в канале данных", peer_tag.empty() ? "без метки" : peer_tag);
  verdict(Verdict::WrongCode);
  notify(UiEvent{UiEvent::WrongCode{peer_tag}});
  end_soon("неверный код");
}

void Peer::on_verdict(uint8_t v) {
  // Approved counts only once, and with an identity only from a host that proved its key; any
  // other verdict stops the attempt at once with its reason.
  if (v == static_cast<uint8_t>(Verdict::Approved)) {
    // With an identity, only a host that proved its key may admit us.
    if (identity && !host_verified) return;
    if (started) return;
    started = true;
    start_clipboard();
    // A nonzero quality set by set_quality is sent on admission.
    if (uint8_t q = QUALITY.load()) send_msg(MsgTag::Quality, {&q, 1});
    notify(UiEvent{UiEvent::Started{peer_name, peer_device}});
    return;
  }
  diagf("компьютер не принял подключение: {}", operator_verdict_reason(v));
  ending.stop_now(operator_verdict_reason(v));
}

void Peer::approve(bool yes) {
  // Only a host waiting for the user's answer decides, and only once: clearing waiting_since makes
  // later calls do nothing and stops the 60-second timer.
  if (is_operator || approved || !waiting_since) return;
  waiting_since.reset();
  if (yes) {
    approved = true;
    verdict(Verdict::Approved);
    started = true;
    // Operators who ask now are told a session runs, not that someone is connecting.
    if (server_counts) signal.send(signal::status_msg(signal::Busy::Session));
    // The watcher takes its baseline here, before the user learns of the start: whatever is
    // copied once the session shows as started goes to the operator. It is quick, unlike the
    // capture and sound starts, which wait for the loop's next turn so the verdict leaves first.
    start_clipboard();
    // Capture and the monitor list start in start_admitted once this flag is seen.
    admitted_pending = true;
    notify(UiEvent{UiEvent::Started{peer_name, peer_device}});
  } else {
    verdict(Verdict::Refused);
    end_soon("отклонено");
  }
}

void Peer::start_admitted() {
  if (!admitted_pending) return;
  admitted_pending = false;
  // The list first: the operator's viewer takes its size from it, and the capture's start may take
  // seconds on a busy machine.
  send_monitors();
  start_capture();
}

// A scheduled end takes precedence over every other timer, and an operator or an approved host has
// none. A host waiting on the user refuses after 60 s; one connected for over 15 s with no right
// code yet counts as lost and stops, e.g. connected at t=0 and still without a code at t=15.1 s.
void Peer::check_timeouts() {
  const uint64_t now_us = common::now_us();
  if (ending.pending()) {
    ending.check(now_us);
    return;
  }
  if (is_operator || approved) return;
  const auto now = steady_clock::now();
  if (waiting_since) {
    if (now - *waiting_since > std::chrono::seconds(60)) {
      verdict(Verdict::NoAnswer);
      end_soon("никто не ответил за 60 с — отклонено");
    }
    return;
  }
  if (connected_at && now - *connected_at > std::chrono::seconds(15)) {
    lost = true;
    ending.stop_now("код не пришёл");
  }
}

}  // namespace tav_engine
