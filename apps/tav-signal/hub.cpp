#include "hub.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include <openssl/hmac.h>

#include "store_format.h"
#include "tav_engine/common/base64.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/json.h"
#include "tav_engine/common/random.h"
#include "tav_engine/identity/pass.h"
#include "tav_engine/signal/messages.h"
#include "turn_cred.h"

namespace tav_signal {

using tav_engine::common::Json;
namespace identity = tav_engine::identity;
namespace sig = tav_engine::signal;

namespace {

constexpr std::string_view kUnreadable = "непонятное сообщение";
constexpr std::string_view kBadId = "неверный ID компьютера";
constexpr std::string_view kBadRegisterSig = "подпись регистрации не сходится";
constexpr std::string_view kBadConnectSig = "подпись подключения не сходится";
constexpr std::string_view kPassNeeded = "нужен пропуск оператора";
constexpr std::string_view kOutOfPlace = "сообщение не к месту";
constexpr std::string_view kNotWritten = "справочная не смогла записать привязку ID: повторите позже";

using namespace std::chrono_literals;
// The host decides a try within seconds (its own bound is shorter); this only frees what a host
// that never answers would hold.
constexpr auto kTryTime = 20s;
// A proven operator waits this long for the host to end its attempt and register again (the
// operator itself waits 15 s for its "session").
constexpr auto kHoldTime = 15s;
// A pairing whose host has not answered the offer by then counts as unanswered.
constexpr auto kAnswerTime = 10s;
// How long operators wait for a host between two of its attempts, and how many may.
constexpr auto kAwayTime = 10s;
// As many as the host has places for tries: a flood between two attempts meets the same room.
constexpr size_t kWaitingPerHost = Hub::kOpenTriesPerHost;

std::string busy_text(std::string_view id, bool session) {
  return session ? fmt::format("компьютер {} занят: идёт сеанс с другим оператором", id)
                 : fmt::format("компьютер {} занят: к нему уже подключается другой оператор", id);
}

// Shares and MACs of the code proof are 32 bytes in Base64; nothing longer is kept or passed on.
constexpr size_t kProofText = 64;

std::string seconds_text(std::chrono::steady_clock::duration d) {
  return std::to_string(std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(d).count()));
}

// Host IDs are short printable names (the program makes nine digits).
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string random_text(size_t bytes) {
  std::vector<uint8_t> raw(bytes);
  tav_engine::common::random_fill(raw);
  std::string s;
  for (uint8_t b : raw) s += fmt::format("{:02x}", b);
  return s;
}

uint64_t unix_now() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : uint64_t(s.count());
}

// The key a pass names, without checking who signed it: enough to check that the operator holds
// the key it presents. Whether the pass itself is good is the host's decision then.
tav_engine::Result<identity::PublicKey> pass_key_unchecked(std::string_view pass) {
  while (!pass.empty() && std::isspace(static_cast<unsigned char>(pass.front()))) pass.remove_prefix(1);
  while (!pass.empty() && std::isspace(static_cast<unsigned char>(pass.back()))) pass.remove_suffix(1);
  size_t dot = pass.find('.');
  if (dot == std::string_view::npos) return tav_engine::fail("пропуск повреждён");
  auto body = tav_engine::common::b64_decode(pass.substr(0, dot));
  if (!body) return tav_engine::fail("пропуск повреждён");
  auto json = tav_engine::common::json_parse(tav_engine::as_text(*body));
  if (!json) return tav_engine::fail("пропуск повреждён");
  auto key = tav_engine::common::req<std::string>(*json, "key");
  if (!key) return tav_engine::fail("пропуск повреждён");
  return identity::public_from_b64(*key);
}

}  // namespace

// Whether a waiting operator's "connect" brings a share of the proof of the code.
bool Hub::brings_proof(const Client& cl) {
  return cl.waiting_msg && !tav_engine::common::opt<std::string>(*cl.waiting_msg, "share")
                                .value_or(std::nullopt)
                                .value_or("")
                                .empty();
}

namespace {

bool is_answer(const Json& msg) {
  auto data = msg.find("data");
  if (data == msg.end() || !data->is_object()) return false;
  auto type = data->find("type");
  return type != data->end() && type->is_string() && type->get<std::string>() == "answer";
}

}  // namespace

Hub::Hub(const Settings& settings, HubIo& io)
    : settings_(settings),
      io_(io),
      bindings_({settings.max_ids, settings.ids_per_key, settings.new_ids_per_address, settings.forget_days,
                 settings.new_ids_per_network,
                 std::max<size_t>(1, settings.max_ids * settings.network_id_share / 100)}),
      keeping_(bindings_, wrong_),
      tag_key_(random_text(32)) {}

tav_engine::Result<void> Hub::open_store() {
  if (settings_.bindings_file.empty()) return {};
  return keeping_.open(settings_.bindings_file);
}

void Hub::store_synced() {
  for (auto& ended : keeping_.synced()) {
    auto it = clients_.find(ended.conn);
    Client* cl = it != clients_.end() && it->second.registering ? &it->second : nullptr;
    if (!cl) continue;
    cl->registering = false;
    // Registered again, the binding is found as it is now: the host hears of it.
    if (ended.landed) {
      on_register(ended.conn, *cl, ended.msg);
    } else {
      error(ended.conn, kNotWritten);
    }
  }
}

void Hub::flush() {
  keeping_.flush();
}

void Hub::set_role(Client& cl, Role role) {
  if (cl.role == role) return;
  if (cl.role == Role::Host) {
    auto it = hosts_from_.find(cl.source);
    if (it != hosts_from_.end() && --it->second == 0) hosts_from_.erase(it);
  }
  if (role == Role::Host) ++hosts_from_[cl.source];
  cl.role = role;
}

// Opaque to the host, the same for one source all along this run.
std::string Hub::tag_of(const std::string& source) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), tag_key_.data(), int(tag_key_.size()),
       reinterpret_cast<const unsigned char*>(source.data()), source.size(), mac, &len);
  std::string s;
  for (unsigned i = 0; i < 8 && i < len; ++i) s += fmt::format("{:02x}", mac[i]);
  return s;
}

void Hub::opened(ConnId c, std::string source) {
  Client& cl = clients_[c];
  cl.nonce = random_text(16);
  cl.source = std::move(source);
  io_.send_text(c, sig::wire_text(sig::sig_json({sig::Sig::Challenge{cl.nonce}})));
}

void Hub::closed(ConnId c) {
  auto it = clients_.find(c);
  if (it == clients_.end()) return;
  Client& cl = it->second;
  leave_line(c, cl);
  if (cl.role == Role::Host) {
    went_away(cl.id, c);
    // Tries still open at this connection end with it, untested: their operators prove again on
    // a new connection, and meet the host's next registration.
    for (ConnId op : cl.tries.all())
      if (auto o = clients_.find(op); o != clients_.end()) void_try(op, o->second, End::HostKnows);
  }
  if (!cl.try_sid.empty()) close_try(cl);
  if (cl.held) {
    if (auto h = held_.find(cl.id); h != held_.end() && h->second == c) held_.erase(h);
  }
  if (cl.role == Role::Operator) pairing_ended(cl);
  if (cl.peer) {
    // The pairing ends with the connection, and the other side learns it as a lost session: a
    // peer that never said goodbye must not keep a host paired. A host's connection no longer
    // waits for anyone then; its next attempt registers again.
    auto p = clients_.find(cl.peer);
    if (p != clients_.end()) {
      p->second.peer = 0;
      io_.send_text(cl.peer, sig::wire_text(sig::sig_json({sig::Sig::Bye{cl.sid, false}})));
      if (p->second.role == Role::Host) went_away(p->second.id, cl.peer);
      if (p->second.role == Role::Operator) pairing_ended(p->second);
    }
  }
  set_role(cl, Role::None);
  clients_.erase(it);
}

Places::Standing Hub::standing(ConnId c) const {
  auto it = clients_.find(c);
  if (it == clients_.end()) return Places::Standing::Owes;
  const Client& cl = it->second;
  if (cl.role == Role::Host) return Places::Standing::Host;
  const bool at_host = !cl.try_sid.empty() && (cl.proof_sent || !cl.share_passed);
  const bool waits = at_host || (cl.paired && cl.peer) || cl.held || cl.waiting_msg || cl.registering;
  return waits ? Places::Standing::Waits : Places::Standing::Owes;
}

// An operator's pairing is over (or its connection): a pairing the host never answered counts so.
void Hub::pairing_over(Client& op) {
  if (!op.unanswered) return;
  op.unanswered = false;
  limits_.unanswered(op.source, op.id, Clock::now());
}

// The pairing of an operator ended: a verdict on its code may still come from the host.
void Hub::pairing_ended(Client& op) {
  pairing_over(op);
  if (!op.paired || op.decided || op.sid.empty()) return;
  op.decided = true;
  keep_for_late_verdict(op.sid, op);
}

// A guess whose verdict may still come. Any that give way for it are counted as the wrong codes
// they may have been: under a flood the guesser pays, never the count.
void Hub::keep_for_late_verdict(const std::string& sid, const Client& op) {
  for (const auto& g : late_.add(sid, {op.source, op.id, op.host_source}, Clock::now()))
    count_verdict(g.source, g.id, g.owner, false);
}

void Hub::close_try(Client& op, End end) {
  if (op.try_sid.empty()) return;
  if (op.proof_sent && end != End::Decided) keep_for_late_verdict(op.try_sid, op);
  op.proof_sent = false;
  op.share_passed = false;
  tries_.erase(op.try_sid);
  trying_.erase(op.source + " " + op.id);
  if (auto h = clients_.find(op.try_host); h != clients_.end()) {
    h->second.tries.remove(op.try_seq, op.try_network);
    // Its place at the host is free too. A MAC already passed on reached the host first and is
    // decided there all the same.
    if (end == End::Undecided && h->second.told_gone)
      io_.send_text(op.try_host, sig::wire_text(sig::sig_json({sig::Sig::KnockGone{op.try_sid}})));
  }
  op.try_sid.clear();
  op.try_host = 0;
}

void Hub::tick() {
  const auto now = Clock::now();
  std::vector<std::pair<ConnId, std::string>> refused;
  for (auto& [c, cl] : clients_) {
    if (!cl.try_sid.empty() && now >= cl.try_until) {
      close_try(cl);
      refused.emplace_back(c, fmt::format("компьютер {} не ответил", cl.id));
    }
    if (cl.held && now >= cl.try_until) {
      if (auto h = held_.find(cl.id); h != held_.end() && h->second == c) held_.erase(h);
      cl.held = false;
      refused.emplace_back(c, fmt::format("компьютер {} не вернулся к подключению", cl.id));
    }
    if (cl.unanswered && now - cl.paired_at >= kAnswerTime) pairing_over(cl);
    if (cl.waiting_msg && now >= cl.waiting_until) {
      leave_line(c, cl);
      error(c, fmt::format("компьютер {} не в сети", cl.id));
    }
  }
  for (auto& [c, text] : refused) {
    error(c, text);
    io_.close(c);
  }
  std::erase_if(away_, [&](const auto& kv) { return now - kv.second >= kAwayTime; });
  std::erase_if(waiting_, [&](const auto& kv) { return !away_.contains(kv.first); });
  keeping_.tick(now);
}

void Hub::error(ConnId c, std::string_view text) {
  io_.send_text(c, sig::wire_text(sig::sig_json({sig::Sig::Error{std::string(text)}})));
}

void Hub::message(ConnId c, std::string_view text) {
  auto it = clients_.find(c);
  if (it == clients_.end()) return;
  auto msg = tav_engine::common::json_parse(text);
  auto t = msg ? tav_engine::common::req<std::string>(*msg, "t") : tav_engine::Result<std::string>();
  if (!msg || !t) return error(c, kUnreadable);
  if (it->second.registering) return error(c, kOutOfPlace);  // "registered" comes first
  if (*t == "register") return on_register(c, it->second, *msg);
  if (*t == "connect") return on_connect(c, it->second, *msg);
  if (*t == "signal" || *t == "bye") return on_relay(c, it->second, *msg, text);
  if (*t == "knock_answer") return on_knock_answer(c, it->second, *msg);
  if (*t == "knock_proof") return on_knock_proof(c, it->second, *msg);
  if (*t == "tried") return on_tried(c, it->second, *msg);
  if (*t == "status") return on_status(it->second, *msg);
  error(c, kUnreadable);
}

void Hub::on_register(ConnId c, Client& cl, const Json& msg) {
  auto id = tav_engine::common::req<std::string>(msg, "id");
  auto key_text = tav_engine::common::req<std::string>(msg, "key");
  auto signature = tav_engine::common::req<std::string>(msg, "sig");
  if (!id || !key_text || !signature) return error(c, kUnreadable);
  if (cl.role == Role::Operator || cl.paired) return error(c, kOutOfPlace);
  if (!valid_id(*id)) return error(c, kBadId);
  auto key = identity::public_from_b64(*key_text);
  if (!key) return error(c, fmt::format("неверный ключ компьютера: {}", key.error()));
  if (!identity::verify_b64(*key, identity::register_text(cl.nonce, *id), *signature))
    return error(c, kBadRegisterSig);
  // An ID stays with its first key. A host with another key (a replaced key file, or two
  // installations that drew the same number) is reached under an ID of its own, which
  // "registered" tells it; nobody takes over a bound ID.
  if (cl.role != Role::Host) {
    // One address registers no more than its share of hosts at once; a host that registers again
    // in place of its waiting connection takes no second place.
    auto on = online_.find(*id);
    const bool again =
        on != online_.end() && clients_.contains(on->second) && clients_.at(on->second).source == cl.source;
    auto from = hosts_from_.find(cl.source);
    if (!again && from != hosts_from_.end() && from->second >= settings_.hosts_per_address)
      return error(c, fmt::format("слишком много компьютеров с вашего адреса: не больше {} одновременно",
                                  settings_.hosts_per_address));
  }
  const size_t bound = bindings_.size();
  auto reached = bindings_.reach(*id, *key, cl.source, Clock::now(), keeping_.today(Clock::now()));
  if (!reached) return error(c, reached.error());
  const std::string reach = *reached;
  switch (keeping_.bound(bound, reach, c, msg)) {
    case Keeping::Told::Now:
      break;
    case Keeping::Told::AfterSync:
      cl.registering = true;
      return;
    case Keeping::Told::Never:
      return error(c, kNotWritten);
  }
  if (cl.role == Role::Host && cl.id != reach) return error(c, kOutOfPlace);

  // The same host registering again (a new attempt) replaces its earlier waiting connection.
  auto on = online_.find(reach);
  if (on != online_.end() && on->second != c) {
    ConnId old = on->second;
    auto o = clients_.find(old);
    if (o != clients_.end() && !o->second.paired) {
      set_role(o->second, Role::None);
      error(old, "компьютер зарегистрировался заново с другого соединения");
      io_.close(old);
    }
  }
  set_role(cl, Role::Host);
  cl.id = reach;
  cl.knocks = tav_engine::common::opt<bool>(msg, "knocks").value_or(std::nullopt).value_or(false);
  cl.told_gone = tav_engine::common::opt<bool>(msg, "knock_gone").value_or(std::nullopt).value_or(false);
  online_[reach] = c;
  io_.send_text(c, sig::wire_text(sig::sig_json({sig::Sig::Registered{reach, true}})));
  // An operator that proved the code while this host was held by someone else comes first.
  if (auto h = held_.find(reach); h != held_.end() && !cl.paired) {
    ConnId op = h->second;
    held_.erase(h);
    auto o = clients_.find(op);
    if (o != clients_.end() && o->second.held) {
      o->second.held = false;
      pair(op, c, o->second.sid, true);
    }
  }
  take_waiting(reach);
}

// The host's connection no longer waits for operators: its attempt ended (or the connection did).
// It normally registers again within a moment.
void Hub::went_away(const std::string& id, ConnId host) {
  auto on = online_.find(id);
  if (on == online_.end() || on->second != host) return;
  online_.erase(on);
  away_[id] = Clock::now();
}

// The operators who asked for a host between two of its attempts, now that it is back: those who
// prove the code first, then the others in the order they came.
void Hub::take_waiting(const std::string& id) {
  away_.erase(id);
  auto w = waiting_.find(id);
  if (w == waiting_.end()) return;
  std::vector<ConnId> queue = w->second.take();
  waiting_.erase(w);
  auto proving = [&](ConnId op) {
    auto o = clients_.find(op);
    return o != clients_.end() && brings_proof(o->second);
  };
  std::stable_partition(queue.begin(), queue.end(), proving);
  for (ConnId op : queue) {
    auto o = clients_.find(op);
    if (o == clients_.end() || !o->second.waiting_msg) continue;
    const Json msg = std::move(*o->second.waiting_msg);
    o->second.waiting_msg.reset();
    on_connect(op, o->second, msg);
  }
}

// Places `c` in the line of operators waiting for host `id`'s next registration (`WaitLine`), or
// says why not. One that gives way for it is told to prove again, as when its try gives way, or
// that the host is busy.
std::optional<std::string> Hub::wait_in_line(ConnId c, const Client& cl, const std::string& id) {
  auto& line = waiting_.try_emplace(id, kWaitingPerHost).first->second;
  std::optional<WaitLine::Conn> gone;
  if (line.join(c, cl.source, gone) != WaitLine::Join::Joined) return busy_text(id, false);
  if (!gone) return std::nullopt;
  Client& g = clients_.at(*gone);
  const bool proving = brings_proof(g);
  g.waiting_msg.reset();
  if (proving) {
    io_.send_text(*gone, sig::wire_text(Json{{"t", "knock_void"}, {"sid", ""}}));
  } else {
    error(*gone, busy_text(id, false));
  }
  io_.close(*gone);
  return std::nullopt;
}

// `cl` no longer waits for its host.
void Hub::leave_line(ConnId c, Client& cl) {
  if (!cl.waiting_msg) return;
  cl.waiting_msg.reset();
  if (auto w = waiting_.find(cl.id); w != waiting_.end()) w->second.leave(c);
}

void Hub::on_connect(ConnId c, Client& cl, const Json& msg) {
  auto id = tav_engine::common::req<std::string>(msg, "id");
  auto cert = tav_engine::common::opt<std::string>(msg, "cert");
  auto signature = tav_engine::common::opt<std::string>(msg, "sig");
  if (!id || !cert || !signature) return error(c, kUnreadable);
  if (!valid_id(*id)) return error(c, kBadId);
  if (cl.role != Role::None || cl.paired || cl.waiting_msg) {
    // A repeated answer to a challenge while the pairing stands (or is awaited) changes nothing.
    if ((cl.role == Role::Operator || cl.waiting_msg) && cl.id == *id) return;
    return error(c, kOutOfPlace);
  }
  if (cert->has_value() != signature->has_value()) return error(c, kUnreadable);
  const std::string pass = cert->value_or("");
  std::string label = "оператор";
  auto signed_by = [&](const identity::PublicKey& k) {
    return identity::verify_b64(k, identity::connect_text(cl.nonce, *id), **signature);
  };
  if (settings_.require_pass) {
    if (pass.empty()) return error(c, kPassNeeded);
    auto checked = identity::Certificate::verify(pass, *settings_.master, unix_now());
    if (!checked) return error(c, checked.error());
    if (!signed_by(checked->key)) return error(c, kBadConnectSig);
    label = checked->name;
  } else if (!pass.empty()) {
    auto key = pass_key_unchecked(pass);
    if (!key) return error(c, key.error());
    if (!signed_by(*key)) return error(c, kBadConnectSig);
    if (settings_.master) {
      if (auto checked = identity::Certificate::verify(pass, *settings_.master, unix_now()))
        label = checked->name;
    }
  }
  // With the open operator key the pass is empty and names no key to check the signature with.

  auto share = tav_engine::common::opt<std::string>(msg, "share");
  if (!share || (*share && (*share)->size() > kProofText)) return error(c, kUnreadable);
  const auto now = Clock::now();
  if (auto wait = wrong_.wait(cl.source, *id, now); wait > Clock::duration::zero())
    return error(
        c, fmt::format("слишком много неверных кодов {} для компьютера {}: повторите через {} с",
                       wrong_.network_waits(cl.source, *id, now) ? "из вашей сети" : "с вашего адреса", *id,
                       seconds_text(wait)));
  // Someone already proved the code and waits for this host: nobody else is let in meanwhile.
  if (held_.contains(*id)) return error(c, busy_text(*id, false));
  auto on = online_.find(*id);
  if (on == online_.end()) {
    // Between two attempts of the host: wait for its next registration, which comes at once
    // unless it has really gone.
    auto away = away_.find(*id);
    if (away != away_.end() && now - away->second < kAwayTime) {
      if (auto refusal = wait_in_line(c, cl, *id)) return error(c, *refusal);
      cl.id = *id;
      cl.waiting_msg = msg;
      cl.waiting_until = away->second + kAwayTime;
      return;
    }
    return error(c, fmt::format("компьютер {} не в сети", *id));
  }
  ConnId host = on->second;
  Client& h = clients_.at(host);
  const bool proving = share->has_value() && !(*share)->empty() && h.knocks;
  if (proving) {
    if (h.in_session) return error(c, busy_text(*id, true));
    // One open try per source and host: a source cannot fill the host's places for tries.
    if (trying_.contains(cl.source + " " + *id)) return error(c, busy_text(*id, false));
  } else if (h.paired) {
    return error(c, busy_text(*id, h.in_session));
  }
  if (auto why = limits_.refusal(cl.source, *id, now)) return error(c, *why);
  limits_.paired(cl.source, *id, now);
  set_role(cl, Role::Operator);
  cl.id = *id;
  cl.label = label;
  if (proving) {
    cl.share = **share;
    return knock(c, cl, host, h);
  }
  cl.unanswered = true;
  cl.paired_at = now;
  pair(c, host, random_text(12), false);
}

void Hub::knock(ConnId c, Client& cl, ConnId host, Client& h) {
  if (h.tries.size() >= kOpenTriesPerHost) give_way(h);
  cl.try_sid = random_text(12);
  cl.try_host = host;
  cl.try_until = Clock::now() + kTryTime;
  cl.try_seq = ++tries_opened_;
  cl.host_source = h.source;
  cl.try_network = network_of(cl.source);
  tries_[cl.try_sid] = c;
  trying_.insert(cl.source + " " + cl.id);
  h.tries.add(c, cl.try_seq, cl.try_network);
  io_.send_text(
      host,
      sig::wire_text(sig::sig_json({sig::Sig::Knock{cl.try_sid, cl.nonce, cl.share, tag_of(cl.source)}})));
}

// One open try of the host ends undecided (`OpenTries` says which): it tested no code, so it counts
// for nothing (a MAC already on its way is still decided by the host, and counted then).
void Hub::give_way(Client& h) {
  auto op = h.tries.yielding();
  if (!op) return;
  if (auto o = clients_.find(*op); o != clients_.end()) void_try(*op, o->second, End::Undecided);
}

// The operator's try ends as one that tested no code: it may start another (on a new connection).
void Hub::void_try(ConnId op, Client& o, End end) {
  const std::string sid = o.try_sid;
  close_try(o, end);
  io_.send_text(op, sig::wire_text(Json{{"t", "knock_void"}, {"sid", sid}}));
  io_.close(op);
}

void Hub::pair(ConnId op, ConnId host, const std::string& sid, bool proven) {
  Client& o = clients_.at(op);
  Client& h = clients_.at(host);
  auto cred = turn_credentials(settings_.turn_secret, sid, unix_now() + settings_.turn_ttl);
  std::vector<sig::IceServer> ice{
      {{"turn:" + settings_.turn + "?transport=udp"}, cred.username, cred.credential}};
  for (auto [who, other] : {std::pair{op, host}, std::pair{host, op}}) {
    Client& x = clients_.at(who);
    x.sid = sid;
    x.peer = other;
    x.paired = true;
  }
  o.host_source = h.source;
  sig::Sig::Session to_op{sid, "operator", h.id, ice};
  if (proven) to_op.confirm = o.confirm;
  sig::Sig::Session to_host{sid, "host", o.label, ice};
  to_host.tag = tag_of(o.source);
  io_.send_text(op, sig::wire_text(sig::sig_json({std::move(to_op)})));
  io_.send_text(host, sig::wire_text(sig::sig_json({std::move(to_host)})));
}

void Hub::on_knock_answer(ConnId c, Client& cl, const Json& msg) {
  auto sid = tav_engine::common::req<std::string>(msg, "sid");
  auto share = tav_engine::common::opt<std::string>(msg, "share");
  auto busy = tav_engine::common::opt<std::string>(msg, "busy");
  if (!sid || !share || !busy || share->has_value() == busy->has_value() ||
      (*share && (*share)->size() > kProofText))
    return error(c, kUnreadable);
  if (cl.role != Role::Host) return error(c, kOutOfPlace);
  auto t = tries_.find(*sid);
  if (t == tries_.end()) return;  // decided or timed out already
  ConnId op = t->second;
  Client& o = clients_.at(op);
  if (o.try_host != c) return;
  if (share->has_value()) {
    o.share_passed = true;
    io_.send_text(op, sig::wire_text(sig::sig_json({sig::Sig::KnockShare{*sid, **share}})));
    return;
  }
  close_try(o, End::HostKnows);
  if (**busy == "session") cl.in_session = true;
  error(op, busy_text(cl.id, **busy == "session"));
}

void Hub::on_knock_proof(ConnId c, Client& cl, const Json& msg) {
  auto sid = tav_engine::common::req<std::string>(msg, "sid");
  auto mac = tav_engine::common::req<std::string>(msg, "mac");
  if (!sid || !mac || mac->size() > kProofText) return error(c, kUnreadable);
  if (cl.try_sid.empty() || cl.try_sid != *sid) return;  // no try of its own open
  cl.proof_sent = true;
  io_.send_text(cl.try_host, sig::wire_text(sig::sig_json({sig::Sig::KnockProof{*sid, *mac}})));
}

void Hub::count_verdict(const std::string& source, const std::string& id, const std::string& owner,
                        bool right) {
  const auto now = Clock::now();
  const auto journal = [&] { keeping_.journal_wrong_codes(now); };
  if (right) {
    wrong_.right(source, id);
    return journal();
  }
  auto v = wrong_.wrong(source, id, owner, now);
  journal();
  if (v.pause > Clock::duration::zero())
    tav_engine::common::diagf("tav-signal: неверные коды к {} с адреса {}: пауза {} с", id, source,
                              seconds_text(v.pause));
  if (v.network_pause > Clock::duration::zero())
    tav_engine::common::diagf(
        "tav-signal: неверные коды к {} из сети адреса {}: пауза {} с для её адресов, вводивших код", id,
        source, seconds_text(v.network_pause));
}

void Hub::on_tried(ConnId c, Client& cl, const Json& msg) {
  auto sid = tav_engine::common::req<std::string>(msg, "sid");
  auto ok = tav_engine::common::req<bool>(msg, "ok");
  auto confirm = tav_engine::common::opt<std::string>(msg, "confirm");
  auto guess = tav_engine::common::opt<bool>(msg, "guess");
  if (!sid || !ok || !confirm || !guess || (*confirm && (*confirm)->size() > kProofText))
    return error(c, kUnreadable);
  if (cl.role != Role::Host) return error(c, kOutOfPlace);
  // A try that tested no code (no MAC in time, given way at the host, a share that is no group
  // element): nothing to count.
  const bool tested = *ok || guess->value_or(true);
  if (auto t = tries_.find(*sid); t != tries_.end()) {
    ConnId op = t->second;
    Client& o = clients_.at(op);
    if (o.try_host != c) return;
    if (!tested) return void_try(op, o, End::Decided);
    close_try(o, End::Decided);
    count_verdict(o.source, cl.id, cl.source, *ok);
    if (!*ok) {
      io_.send_text(op, sig::wire_text(sig::sig_json({sig::Sig::WrongCode{*sid}})));
      return;
    }
    o.sid = *sid;
    o.confirm = confirm->value_or("");
    if (!cl.paired) return pair(op, c, *sid, true);
    // The host ends the attempt it holds (its operator has not shown the code) and registers
    // again; this operator is paired with it then, before anyone else.
    if (held_.contains(cl.id)) return error(op, busy_text(cl.id, false));
    o.held = true;
    o.try_until = Clock::now() + kHoldTime;
    held_[cl.id] = op;
    end_pairing_for_proven(c, cl);
    return;
  }
  if (!tested) return;
  // A code shown in the data channel of the pairing this host holds.
  if (*sid == cl.sid && cl.peer) {
    auto p = clients_.find(cl.peer);
    if (p == clients_.end() || p->second.decided) return;
    p->second.decided = true;
    p->second.code_right = *ok;
    return count_verdict(p->second.source, cl.id, cl.source, *ok);
  }
  // A verdict that comes after its guesser left (its try or its pairing is over).
  if (auto g = late_.take(*sid, cl.id, Clock::now())) count_verdict(g->source, g->id, g->owner, *ok);
}

// A proven operator waits for the host's next registration. The pairing the host holds now has
// shown no right code (the host would have answered "busy"); but the host may have decided the
// proof before it learnt of that pairing and would then keep it: the server ends it at once, so
// the host registers again whatever the order in which the two reached it.
void Hub::end_pairing_for_proven(ConnId host, Client& h) {
  if (!h.peer || h.in_session) return;
  auto p = clients_.find(h.peer);
  if (p == clients_.end() || p->second.role != Role::Operator || p->second.code_right) return;
  const std::string bye = sig::wire_text(sig::sig_json({sig::Sig::Bye{h.sid, true}}));
  io_.send_text(h.peer, bye);
  io_.send_text(host, bye);
  p->second.peer = 0;
  h.peer = 0;
  pairing_ended(p->second);
  went_away(h.id, host);
}

void Hub::on_status(Client& cl, const Json& msg) {
  auto state = tav_engine::common::req<std::string>(msg, "state");
  if (!state || cl.role != Role::Host || !cl.paired) return;
  cl.in_session = *state == "session";
}

void Hub::on_relay(ConnId c, Client& cl, const Json& msg, std::string_view text) {
  auto sid = tav_engine::common::req<std::string>(msg, "sid");
  if (!sid) return error(c, kUnreadable);
  // Only well-formed messages are passed on; the text itself travels unchanged.
  if (!sig::read_sig(text)) return error(c, kUnreadable);
  if (!cl.peer || *sid != cl.sid) return;  // the peer has left, or another session: nothing to do
  io_.send_text(cl.peer, std::string(text));
  if (tav_engine::common::req<std::string>(msg, "t").value_or("") != "bye") {
    // The host took the operator's offer: the pairing was a real attempt to connect.
    if (auto p = clients_.find(cl.peer); cl.role == Role::Host && is_answer(msg) && p != clients_.end())
      p->second.unanswered = false;
    return;
  }
  // A goodbye ends the pairing. The host's connection no longer waits for anyone: operators who
  // ask for it before its next attempt registers wait for that registration.
  ConnId host = cl.role == Role::Host ? c : cl.peer;
  if (auto h = clients_.find(host); h != clients_.end()) went_away(h->second.id, host);
  auto p = clients_.find(cl.peer);
  if (p != clients_.end()) {
    p->second.peer = 0;
    if (p->second.role == Role::Operator) pairing_ended(p->second);
  }
  if (cl.role == Role::Operator) pairing_ended(cl);
  cl.peer = 0;
}

}  // namespace tav_signal
