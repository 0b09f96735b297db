// Signalling during the session, and the datagrams between the socket and the stack.
#include "peer.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/random.h"
#include "tav_engine/signal/messages.h"

namespace tav_engine {

using common::diag;
using common::diagf;
using std::chrono::steady_clock;

namespace {

// The short prefix that names the stack in front of its error texts.
std::string stack_error(const std::string& e) {
  return "webrtc: " + e;
}

std::string json_string(const common::Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<void> Peer::on_sig(signal::Sig sig) {
  if (auto* s = std::get_if<signal::Sig::Signal>(&sig.v)) {
    if (s->sid != sid) return {};
    const std::string type = json_string(s->data, "type");
    const std::string sdp = json_string(s->data, "sdp");
    if (type == "answer") {
      auto desc = tav_rtc::sdp::parse(sdp);
      if (!desc) return fail("answer: " + desc.error());
      if (!pending_offer) return {};
      auto pending = std::move(*pending_offer);
      pending_offer.reset();
      if (auto r = rtc.accept_answer(std::move(pending), *desc); !r)
        return fail("accept_answer: " + r.error());
      if (auto d = drain(); !d) return fail(d.error());
      return {};
    }
    if (type == "offer") {
      // One offer per session, made by the operator: a second one would re-key the connection
      // after the hellos were checked.
      if (is_operator || answered_offer) {
        diag("повторное предложение соединения отклонено");
        return {};
      }
      auto desc = tav_rtc::sdp::parse(sdp);
      if (!desc) return fail("offer: " + desc.error());
      auto answer = rtc.accept_offer(*desc);
      if (!answer) return fail("accept_offer: " + answer.error());
      answered_offer = true;
      signal.send(signal::signal_msg(sid, common::Json{{"sdp", answer->sdp}, {"type", "answer"}}));
      if (auto d = drain(); !d) return fail(d.error());
    }
    return {};
  }
  if (auto* b = std::get_if<signal::Sig::Bye>(&sig.v)) {
    if (b->sid != sid) return {};
    lost = !b->final;
    ending.peer_ended(b->final ? "отключено на том компьютере" : "соединение потеряно");
    return {};
  }
  if (auto* e = std::get_if<signal::Sig::Error>(&sig.v)) {
    diagf("справочная отказала: {}", e->msg);
    ending.stop_now("справочная: " + e->msg);
    return {};
  }
  if (auto* k = std::get_if<signal::Sig::Knock>(&sig.v)) {
    on_knock(*k);
    return {};
  }
  if (auto* p = std::get_if<signal::Sig::KnockProof>(&sig.v)) {
    on_knock_proof(*p);
    return {};
  }
  if (auto* g = std::get_if<signal::Sig::KnockGone>(&sig.v)) {
    if (knocks && !is_operator) knocks->gone(*g);
    return {};
  }
  if (std::holds_alternative<signal::Sig::Closed>(sig.v)) {
    if (!connected_at) {
      ending.stop_now("справочная закрыла соединение");
    } else {
      diag("связь со справочной потеряна, сессия продолжается");
    }
  }
  return {};
}

// What holds this attempt against a proven operator: a request on screen, a running session, or an
// operator who already showed the right code. Anyone else yields to one who proved the code.
static std::optional<signal::Busy> held_by(const Peer& p) {
  if (p.started || p.approved) return signal::Busy::Session;
  if (p.waiting_since) return signal::Busy::Pairing;
  return std::nullopt;
}

void Peer::on_knock(const signal::Sig::Knock& k) {
  if (!knocks || is_operator) return;
  auto reply = knocks->on_knock(k, expected_code(), held_by(*this), steady_clock::now());
  if (!reply.is_null()) signal.send(reply);
  report_knocks();
}

void Peer::on_knock_proof(const signal::Sig::KnockProof& p) {
  if (!knocks || is_operator) return;
  auto verdict = knocks->on_proof(p);
  if (!verdict) return;
  if (verdict->right) {
    if (auto busy = held_by(*this)) {
      signal.send(signal::knock_busy_msg(p.sid, *busy));
      return;
    }
    // The server pairs the proven operator with this host's next registration: this attempt ends
    // now (unless it ends anyway), and its peer, who never showed the code, with it.
    if (!ending.pending() && !ending.stop()) {
      diag("оператор доказал знание кода — текущая попытка уступает ему место");
      lost = false;
      ending.stop_now("уступлено оператору, который знает код");
    }
  }
  report_verdicts({*verdict}, signal, ui);
}

void Peer::report_knocks() {
  if (knocks) report_verdicts(knocks->verdicts(steady_clock::now()), signal, ui);
}

Result<void> Peer::on_udp(std::span<const uint8_t> bytes, const tav_rtc::Addr& source) {
  std::span<const uint8_t> data = bytes;
  tav_rtc::Addr from = source;
  tav_rtc::Addr to = local_addr;
  std::optional<turn::Relayed> relayed;
  if (turn && source == turn->server()) {
    relayed = turn->handle(bytes);
    if (!relayed) return {};
    bytes_relayed += relayed->payload.size();
    data = relayed->payload;
    from = relayed->peer;
    to = turn->relayed();
  } else {
    bytes_direct += bytes.size();
  }
  if (loss_percent > 0 && connected_at) {
    const double u = static_cast<double>(common::random_range(0, 1u << 30)) / static_cast<double>(1u << 30);
    if (loss_percent > u * 100) {
      ++loss_dropped;
      return {};
    }
  }
  if (!tav_rtc::classify(data)) return {};
  tav_rtc::Datagram dg{from, to, data};
  if (!rtc.accepts(dg)) return {};
  // Only what the connection takes as its own counts as a sign of life: anyone can send junk to
  // the port.
  last_datagram = steady_clock::now();
  if (auto r = rtc.handle_input(steady_clock::now(), dg); !r) return fail(stack_error(r.error()));
  if (auto d = drain(); !d) return fail(d.error());
  return {};
}

void Peer::send_to(const tav_rtc::Addr& dest, std::span<const uint8_t> bytes) {
  outgoing.push(dest, bytes);
  outgoing.flush();
}

Result<Instant> Peer::drain() {
  // Datagrams gather while the connection has more to say and leave together, before anything
  // else can be sent.
  struct Flush {
    net::SendBatch& batch;
    ~Flush() { batch.flush(); }
  } flush{outgoing};
  for (;;) {
    auto out = rtc.poll_output();
    if (!out) return fail(stack_error(out.error()));
    if (auto* t = std::get_if<tav_rtc::Timeout>(&*out)) return t->at;
    if (auto* ev = std::get_if<tav_rtc::Event>(&*out)) {
      on_event(std::move(*ev));
      continue;
    }
    auto& tx = std::get<tav_rtc::Transmit>(*out);
    const auto now = steady_clock::now();
    const bool paced = pacer.should_pace(now);
    if (turn && tx.source == turn->relayed()) {
      for (auto& dg : turn->wrap(tx.destination, tx.bytes, now)) {
        if (paced) {
          pacer.queue(std::move(dg), turn->server());
        } else {
          outgoing.push(turn->server(), dg);
        }
      }
    } else if (paced) {
      pacer.queue(std::move(tx.bytes), tx.destination);
    } else {
      outgoing.push(tx.destination, tx.bytes);
      rtc.recycle(std::move(tx.bytes));
    }
  }
}

}  // namespace tav_engine
