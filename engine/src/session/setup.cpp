// One session attempt from its start to the session loop.
#include <netdb.h>

#include <mutex>

#include <fmt/format.h>

#include "knocks.h"
#include "loop.h"
#include "peer.h"
#include "tav_engine/common/base64.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/identity/keys.h"
#include "tav_engine/identity/known_hosts.h"
#include "tav_engine/identity/pass.h"
#include "tav_engine/session/run.h"
#include "tav_engine/signal/client.h"
#include "tav_engine/signal/messages.h"
#include "tav_engine/viewer_win/viewer.h"
#include "tav_engine/win/decoder.h"

namespace tav_engine {

using common::diag;
using common::diagf;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNoRelay = "справочная не выдала адрес посредника";
constexpr const char* kOperatorClosed = "оператор закрыл окно";

struct SessionInfo {
  std::string sid, peer_id;
  std::vector<signal::IceServer> ice;
  std::string tag;      // host: the operator's source
  bool counts = false;  // host: the server takes its verdicts on codes and its status
  bool proven = false;  // operator: the host proved the code before the pairing
};

constexpr const char* kWrongCode = "неверный код";
constexpr const char* kUnconfirmed = "компьютер не подтвердил код — подключение остановлено";

// One signalling connection of the attempt. Its messages reach the session only while it is the
// attempt's own: a proof that starts over does so on a new connection, and whatever the old one
// still brings belongs to nobody.
class SignalLine {
 public:
  static Result<SignalLine> open(const std::string& url, const EvSender& tx) {
    auto gate = std::make_shared<Gate>();
    auto client = signal::SignalClient::connect(url, [tx, gate](signal::Sig sig) {
      std::lock_guard lock(gate->mu);
      if (gate->open) tx.send(Ev{Ev::Sig{std::move(sig)}});
    });
    if (!client) return fail(client.error());
    return SignalLine(std::move(gate), std::move(*client));
  }
  const signal::SignalClient& client() const { return *client_; }
  signal::SignalClient take() { return std::move(*client_); }
  // Lets nothing more of this connection through, drops what it already sent, and closes it.
  void retire(EvReceiver& rx) {
    {
      std::lock_guard lock(gate_->mu);
      gate_->open = false;
    }
    while (rx.take_first([](const Ev& e) { return std::holds_alternative<Ev::Sig>(e.v); })) {
    }
    client_.reset();
  }

 private:
  struct Gate {
    std::mutex mu;
    bool open = true;
  };
  SignalLine(std::shared_ptr<Gate> gate, signal::SignalClient client)
      : gate_(std::move(gate)), client_(std::move(client)) {}
  std::shared_ptr<Gate> gate_;
  std::optional<signal::SignalClient> client_;
};

// The operator's side of the proof of the code while it waits for its "session".
class OperatorProof {
 public:
  explicit OperatorProof(const Args& args) : args_(args) {}

  // The share for the "connect" that answers the challenge `nonce`; empty without a code.
  std::string share_for(const std::string& nonce) {
    proof_.reset();
    sid_.clear();
    if (!args_.code || args_.code->empty()) return {};
    auto p = identity::CodeProof::start(identity::CodeProof::Role::Operator, *args_.code, args_.id, nonce);
    if (!p) return {};
    proof_ = std::move(*p);
    return common::b64_encode(proof_->share());
  }
  // The host's share: the MAC that proves the code, to send back.
  Result<std::string> mac_for(const signal::Sig::KnockShare& k) {
    auto theirs = common::b64_decode(k.share);
    if (!proof_ || proof_->finished() || !theirs || !proof_->finish(*theirs, k.sid))
      return fail("компьютер ответил на проверку кода неверно");
    sid_ = k.sid;
    return common::b64_encode(proof_->mac());
  }
  // The try that our share opened ended without testing the code: a fresh one may follow.
  bool voided(const signal::Sig::KnockVoid& v) const { return proof_ && (sid_.empty() || sid_ == v.sid); }
  // A session after a proof must carry the host's MAC, which only a host that knows the code can
  // make; so must every session with a host that proved the code before (`proved_before`), since a
  // server or a path that drops the proof would learn the code from the data channel. Only a host
  // that never took a proof is paired without one. True: the host proved the code.
  Result<bool> check(const signal::Sig::Session& s, bool proved_before) const {
    const bool ran = proof_ && proof_->finished();
    if (!ran && !proved_before) return false;
    auto mac = common::b64_decode(s.confirm);
    if (!ran || s.confirm.empty() || !mac || !proof_->check(*mac)) return fail(kUnconfirmed);
    return true;
  }

 private:
  const Args& args_;
  std::optional<identity::CodeProof> proof_;
  std::string sid_;  // the try the host answered
};

struct RelayServer {
  tav_rtc::Addr addr;
  std::string user, credential;
};

// The first "turn:" URL with "transport=udp" of the list decides; it must resolve to an IPv4
// address and its entry must carry a user name and a credential.
Result<RelayServer> find_relay(const std::vector<signal::IceServer>& ice) {
  for (const auto& entry : ice) {
    for (const auto& url : entry.urls) {
      if (url.rfind("turn:", 0) != 0 || url.find("transport=udp") == std::string::npos) continue;
      if (!entry.username || !entry.credential) return fail(kNoRelay);
      std::string hostport =
          url.substr(5, url.find('?') == std::string::npos ? std::string::npos : url.find('?') - 5);
      std::string host = hostport, port = "3478";
      if (auto colon = hostport.rfind(':'); colon != std::string::npos) {
        host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
      }
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_DGRAM;
      addrinfo* res = nullptr;
      if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return fail(kNoRelay);
      auto a = tav_rtc::Addr::from_sockaddr(res->ai_addr);
      freeaddrinfo(res);
      if (!a || a->v6) return fail(kNoRelay);
      return RelayServer{*a, *entry.username, *entry.credential};
    }
  }
  return fail(kNoRelay);
}

// Waits for the server's "session", answering every challenge on the way. Nothing: the operator's
// proof went void (it gave way to strangers' tries, say) and starts again on a new connection.
Result<std::optional<SessionInfo>> wait_for_session(Args& args, EvReceiver& rx,
                                                    const signal::SignalClient& sig,
                                                    const std::optional<identity::Operator>& op,
                                                    KnockDesk* desk, Instant start) {
  OperatorProof proof(args);
  // Host: the source whose right proof was reported; its pairing is on the way. The server may
  // have let that try give way while its MAC travelled and then drops the verdict: the operator
  // proves again from the same source, so only that source is let on.
  std::optional<std::string> proven;
  bool counts = false;  // host: the server said it takes verdicts (an older one would refuse them)
  const auto deadline = args.operator_role
                            ? start + std::min<std::chrono::microseconds>(args.connect_timeout, 15s)
                            : deadline_after(start, args.time_limit);
  std::optional<Instant> window;
  if (!args.operator_role && args.remembered) window = args.remembered->deadline;
  auto end_window = [&](const char* why) {
    if (args.outcome) args.outcome->update([](Outcome& o) { o.given_up = true; });
    if (args.ui) {
      args.ui(UiEvent{UiEvent::Ended{why}});
      args.ui(UiEvent{UiEvent::Ready{args.id}});
    }
    window.reset();
  };
  for (;;) {
    auto now = steady_clock::now();
    Instant until = deadline;
    if (desk) {
      report_verdicts(desk->verdicts(now), sig, args.ui);
      if (auto next = desk->next_deadline()) until = std::min(until, *next);
    }
    if (window) {
      if (now < *window) {
        until = std::min(until, *window + 1ms);
      } else {
        end_window("связь не восстановилась");
      }
    }
    auto ev = rx.recv_until(until);
    if (!ev) {
      // A wake-up for the window or for a try's time-out is no reason to stop waiting.
      if (ev.error() == RecvError::Disconnected || steady_clock::now() >= deadline)
        return fail("не дождались сессии");
      continue;
    }
    if (std::holds_alternative<Ev::Close>(ev->v)) {
      // The operator who closed its window wants nothing more of this attempt.
      if (args.operator_role) return fail(kOperatorClosed);
      if (window) end_window("отключено на этом компьютере");
      continue;
    }
    auto* s = std::get_if<Ev::Sig>(&ev->v);
    if (!s) continue;
    auto& v = s->sig.v;
    if (auto* c = std::get_if<signal::Sig::Challenge>(&v)) {
      if (!args.operator_role) {
        auto key = identity::host_key();
        if (!key) return fail(key.error());
        sig.send(signal::register_msg(args.id, key->public_key().b64(),
                                      identity::sig_b64(*key, identity::register_text(c->nonce, args.id)),
                                      desk != nullptr));
      } else if (op) {
        sig.send(signal::connect_msg(args.id, op->cert.text,
                                     identity::sig_b64(op->key, identity::connect_text(c->nonce, args.id)),
                                     proof.share_for(c->nonce)));
      } else {
        sig.send(signal::connect_msg(args.id, proof.share_for(c->nonce)));
      }
    } else if (auto* k = std::get_if<signal::Sig::Knock>(&v); k && desk) {
      // One right proof is enough: the others wait for the next attempt.
      std::optional<signal::Busy> busy;
      if (proven && *proven != k->tag) busy = signal::Busy::Pairing;
      auto reply = desk->on_knock(*k, args.live_code ? args.live_code->get() : args.code.value_or(""), busy,
                                  steady_clock::now());
      if (!reply.is_null()) sig.send(reply);
    } else if (auto* p = std::get_if<signal::Sig::KnockProof>(&v); p && desk) {
      if (auto verdict = desk->on_proof(*p)) {
        if (verdict->right && proven && *proven != verdict->tag) {
          sig.send(signal::knock_busy_msg(p->sid, signal::Busy::Pairing));
        } else {
          if (verdict->right) proven = verdict->tag;
          report_verdicts({*verdict}, sig, args.ui);
        }
      }
    } else if (auto* g = std::get_if<signal::Sig::KnockGone>(&v); g && desk) {
      desk->gone(*g);
    } else if (auto* ks = std::get_if<signal::Sig::KnockShare>(&v); ks && args.operator_role) {
      auto mac = proof.mac_for(*ks);
      if (!mac) return fail(mac.error());
      sig.send(signal::knock_proof_msg(ks->sid, *mac));
    } else if (auto* kv = std::get_if<signal::Sig::KnockVoid>(&v); kv && args.operator_role) {
      if (proof.voided(*kv)) {
        diag("проверка кода не состоялась — начинаю её заново");
        return std::optional<SessionInfo>();
      }
    } else if (std::holds_alternative<signal::Sig::WrongCode>(v) && args.operator_role) {
      // The host refused the code before the pairing, as it would in the data channel.
      diagf("компьютер не принял подключение: {}", kWrongCode);
      return fail(kWrongCode);
    } else if (auto* r = std::get_if<signal::Sig::Registered>(&v)) {
      if (desk) desk->reached_as(r->id);
      counts = r->knocks;
      diagf("зарегистрирован в справочной как {}, жду оператора…", r->id);
      if (!window && args.ui) args.ui(UiEvent{UiEvent::Ready{r->id}});
    } else if (auto* se = std::get_if<signal::Sig::Session>(&v)) {
      bool host_proved = false;
      if (args.operator_role) {
        auto r = proof.check(*se, identity::proved_before(args.id));
        if (!r) {
          diagf("подключение к {} остановлено: {}", args.id, r.error());
          return fail(r.error());
        }
        host_proved = *r;
      }
      return SessionInfo{se->sid, se->peer_id, se->ice, se->tag, counts, host_proved};
    } else if (auto* e = std::get_if<signal::Sig::Error>(&v)) {
      diagf("справочная отказала: {}", e->msg);
      return fail("справочная: " + e->msg);
    } else if (std::holds_alternative<signal::Sig::Closed>(v)) {
      return fail("справочная закрыла соединение");
    }
  }
}

const char* kind_name(tav_rtc::CandidateKind k) {
  switch (k) {
    case tav_rtc::CandidateKind::Host:
      return "Host";
    case tav_rtc::CandidateKind::ServerReflexive:
      return "ServerReflexive";
    case tav_rtc::CandidateKind::Relayed:
      return "Relayed";
    case tav_rtc::CandidateKind::PeerReflexive:
      return "PeerReflexive";
  }
  return "Host";
}

// The operator's decoder thread: access units in, decoded-picture records out.
class DecoderThread {
 public:
  DecoderThread(Receiver<DecJob> rx, std::shared_ptr<win::DecodedList> decoded,
                viewer_win::PictureSink* sink) {
    thread_ = std::thread([this, rx = std::move(rx), decoded = std::move(decoded), sink]() mutable {
      win::Decoder dec(decoded, sink);
      while (auto job = rx.recv()) dec.decode(*job->data, job->key, job->recv_us);
      failed_ = dec.failed();
    });
  }
  // Waits for the thread, which ends once the session dropped its sender.
  uint64_t join() {
    if (thread_.joinable()) thread_.join();
    return failed_;
  }
  ~DecoderThread() { join(); }

 private:
  std::thread thread_;
  uint64_t failed_ = 0;
};

}  // namespace

Result<std::string> run(Args args, EvSender tx, EvReceiver rx) {
  // Operator identity.
  std::optional<identity::Operator> op;
  std::string pass_problem;  // why the signed pass is not used, when the open key is
  if (args.operator_role) {
    if (!args.identity_dir) {
      auto r = identity::Operator::load_any(identity::PassSource::product(), &pass_problem);
      if (!r) return fail(r.error());
      if (!pass_problem.empty()) diagf("пропуск оператора не используется: {}", pass_problem);
      if (!r->warning.empty()) diag(r->warning);
      op = std::move(*r);
    } else if (*args.identity_dir != "none") {
      auto r = identity::Operator::load_unchecked(*args.identity_dir);
      if (!r) return fail(r.error());
      op = std::move(*r);
    }
  }

  auto sig = SignalLine::open(args.server, tx);
  if (!sig) return fail(sig.error());
  diagf("{} ID {}", args.operator_role ? "оператор, подключаюсь к" : "хост, мой", args.id);

  // A host with a code takes proofs of it before a pairing; the desk lives through the session.
  std::optional<KnockDesk> desk;
  if (!args.operator_role && (args.code || args.live_code)) desk.emplace(args.id);
  const Instant wait_start = steady_clock::now();
  std::optional<SessionInfo> session;
  for (;;) {
    auto got = wait_for_session(args, rx, sig->client(), op, desk ? &*desk : nullptr, wait_start);
    if (!got) return fail(got.error());
    if (*got) {
      session = std::move(**got);
      break;
    }
    sig->retire(rx);
    sig = SignalLine::open(args.server, tx);
    if (!sig) return fail(sig.error());
  }
  diagf("сессия {} с {}", session->sid, session->peer_id);
  const Instant setup_at = steady_clock::now();
  const ProcessCounters counters_at_start = ProcessCounters::now();

  auto socket = UdpSocket::bind_any();
  if (!socket) return fail(socket.error());
  auto port = socket->port();
  if (!port) return fail(port.error());
  auto relay = find_relay(session->ice);
  if (!relay) return fail(relay.error());
  auto local_ip = local_address_towards(relay->addr);
  if (!local_ip) return fail(local_ip.error());
  tav_rtc::Addr host_addr = *local_ip;
  host_addr.port = *port;

  std::vector<tav_rtc::Candidate> candidates;
  std::optional<turn::TurnClient> turn;
  std::string relay_text;
  if (args.no_turn) {
    if (!args.relay_only) candidates.push_back({tav_rtc::CandidateKind::Host, host_addr, host_addr});
  } else {
    // The operator's close ends the wait for the relay at once (the host's close stays queued and
    // ends the session loop).
    bool closed = false;
    auto cancelled = [&] {
      if (args.operator_role && !closed)
        closed =
            rx.take_first([](const Ev& e) { return std::holds_alternative<Ev::Close>(e.v); }).has_value();
      return closed;
    };
    auto t = turn::TurnClient::allocate(socket->fd(), relay->addr, relay->user, relay->credential, cancelled);
    if (!t) return fail(closed ? kOperatorClosed : t.error());
    diagf("посредник: выделен {} (наш внешний адрес {})", t->relayed().to_string(), t->mapped().to_string());
    relay_text = t->relayed().to_string() + " → " + t->mapped().to_string();
    candidates.push_back({tav_rtc::CandidateKind::Relayed, t->relayed(), t->relayed()});
    if (!args.relay_only) {
      candidates.push_back({tav_rtc::CandidateKind::ServerReflexive, t->mapped(), host_addr});
      candidates.push_back({tav_rtc::CandidateKind::Host, host_addr, host_addr});
    }
    turn = std::move(*t);
  }
  socket->clear_timeout();
  std::vector<std::string> candidate_texts;
  for (const auto& c : candidates)
    candidate_texts.push_back(std::string(kind_name(c.kind)) + " " + c.addr.to_string());

  auto receiver = UdpReceiver::start(*socket, tx);
  if (!receiver) return fail(receiver.error());

  tav_rtc::Config cfg;
  cfg.stats_interval = 1000ms;
  cfg.video_reorder_depth = args.video_reorder;
  if (!args.operator_role && args.cc == Cc::Stack) cfg.bwe_start_bps = 3'000'000;
  auto rtc = tav_rtc::Rtc::create(cfg, steady_clock::now());
  if (!rtc) return fail("webrtc: " + rtc.error());
  for (const auto& c : candidates) {
    if (auto r = rtc->add_local_candidate(c); !r) return fail(r.error());
  }

  auto decoded = std::make_shared<win::DecodedList>();
  std::optional<DecoderThread> decoder;
  Sender<DecJob> decoder_tx;
  if (args.operator_role) {
    auto [dtx, drx] = make_chan<DecJob>();
    decoder_tx = std::move(dtx);
    decoder.emplace(std::move(drx), decoded, args.viewer ? &viewer_win::picture_sink() : nullptr);
  }

  std::optional<identity::SigningKey> host_key;
  if (!args.operator_role && (args.code || args.live_code)) {
    auto k = identity::host_key();
    if (!k) return fail(k.error());
    host_key = std::move(*k);
  }

  Peer peer(PeerInit{args, session->sid, session->peer_id, setup_at, std::move(*rtc), sig->take(), *socket,
                     host_addr, std::move(turn), std::move(host_key), std::move(op), tx});
  peer.decoder_tx = std::move(decoder_tx);
  peer.knocks = std::move(desk);
  peer.peer_tag = session->tag;
  peer.server_counts = session->counts;
  peer.host_proved = session->proven;
  peer.decoded = decoded;
  peer.pass_problem = std::move(pass_problem);

  if (!args.operator_role && !args.synthetic) {
    if (auto inj = spawn_injector()) {
      peer.injector_tx = std::move(*inj);
    } else {
      diagf("управление недоступно: {}", inj.error());
    }
  }

  if (args.operator_role) {
    auto offer = peer.rtc.create_offer(tav_rtc::default_offer_spec(!args.no_audio));
    if (!offer) return fail("пустое предложение");
    peer.pending_offer = std::move(offer->pending);
    peer.signal.send(signal::signal_msg(peer.sid, common::Json{{"sdp", offer->sdp}, {"type", "offer"}}));
  }

  auto next = peer.drain();
  if (!next) return fail(next.error());

  LoopContext ctx{args,
                  peer,
                  rx,
                  *socket,
                  setup_at,
                  *next,
                  std::move(candidate_texts),
                  std::move(relay_text),
                  decoded,
                  [&decoder]() -> uint64_t { return decoder ? decoder->join() : 0; }};
  ctx.counters_at_start = counters_at_start;
  auto report = run_loop(ctx);
  receiver->reset();
  return report;
}

}  // namespace tav_engine
