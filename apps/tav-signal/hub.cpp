#include "hub.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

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
constexpr std::string_view kIdTaken = "этот ID уже занят другим компьютером";
constexpr std::string_view kBadConnectSig = "подпись подключения не сходится";
constexpr std::string_view kPassNeeded = "нужен пропуск оператора";
constexpr std::string_view kOutOfPlace = "сообщение не к месту";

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

bool is_answer(const Json& msg) {
  auto data = msg.find("data");
  if (data == msg.end() || !data->is_object()) return false;
  auto type = data->find("type");
  return type != data->end() && type->is_string() && type->get<std::string>() == "answer";
}

}  // namespace

Hub::Hub(const Settings& settings, HubIo& io) : settings_(settings), io_(io) {
  load_bindings();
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
  if (cl.role == Role::Host) {
    auto on = online_.find(cl.id);
    if (on != online_.end() && on->second == c) online_.erase(on);
  }
  if (cl.peer) {
    // The pairing ends with the connection, and the other side learns it as a lost session: a
    // peer that never said goodbye must not keep a host paired. A host's connection no longer
    // waits for anyone then; its next attempt registers again.
    auto p = clients_.find(cl.peer);
    if (p != clients_.end()) {
      p->second.peer = 0;
      io_.send_text(cl.peer, sig::wire_text(sig::sig_json({sig::Sig::Bye{cl.sid, false}})));
      if (p->second.role == Role::Host) {
        auto on = online_.find(p->second.id);
        if (on != online_.end() && on->second == cl.peer) online_.erase(on);
      }
    }
  }
  clients_.erase(it);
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
  if (*t == "register") return on_register(c, it->second, *msg);
  if (*t == "connect") return on_connect(c, it->second, *msg);
  if (*t == "signal" || *t == "bye") return on_relay(c, it->second, *msg, text);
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
  std::string reach = *id;
  auto bound = bound_.find(*id);
  if (bound == bound_.end()) {
    bind(*id, *key);
  } else if (bound->second != *key) {
    reach = own_id(*key);
    if (reach.empty()) return error(c, kIdTaken);
  }
  if (cl.role == Role::Host && cl.id != reach) return error(c, kOutOfPlace);

  // The same host registering again (a new attempt) replaces its earlier waiting connection.
  auto on = online_.find(reach);
  if (on != online_.end() && on->second != c) {
    ConnId old = on->second;
    auto o = clients_.find(old);
    if (o != clients_.end() && !o->second.paired) {
      o->second.role = Role::None;
      error(old, "компьютер зарегистрировался заново с другого соединения");
      io_.close(old);
    }
  }
  cl.role = Role::Host;
  cl.id = reach;
  online_[reach] = c;
  io_.send_text(c, sig::wire_text(sig::sig_json({sig::Sig::Registered{reach}})));
}

void Hub::on_connect(ConnId c, Client& cl, const Json& msg) {
  auto id = tav_engine::common::req<std::string>(msg, "id");
  auto cert = tav_engine::common::opt<std::string>(msg, "cert");
  auto signature = tav_engine::common::opt<std::string>(msg, "sig");
  if (!id || !cert || !signature) return error(c, kUnreadable);
  if (cl.role != Role::None || cl.paired) {
    // A repeated answer to a challenge while the pairing stands changes nothing.
    if (cl.role == Role::Operator && cl.id == *id) return;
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

  auto on = online_.find(*id);
  if (on == online_.end()) return error(c, fmt::format("компьютер {} не в сети", *id));
  ConnId host = on->second;
  Client& h = clients_.at(host);
  if (h.paired)
    return error(c, fmt::format("компьютер {} занят: к нему уже подключается другой оператор", *id));
  const auto now = PairingLimits::Clock::now();
  if (auto why = limits_.refusal(cl.source, *id, now)) return error(c, *why);
  limits_.paired(cl.source, *id, now);
  cl.unanswered = true;

  std::string sid = random_text(12);
  auto cred = turn_credentials(settings_.turn_secret, sid, unix_now() + settings_.turn_ttl);
  std::vector<sig::IceServer> ice{
      {{"turn:" + settings_.turn + "?transport=udp"}, cred.username, cred.credential}};
  cl.role = Role::Operator;
  cl.id = *id;
  for (auto [who, other] : {std::pair{c, host}, std::pair{host, c}}) {
    Client& x = clients_.at(who);
    x.sid = sid;
    x.peer = other;
    x.paired = true;
  }
  io_.send_text(c, sig::wire_text(sig::sig_json({sig::Sig::Session{sid, "operator", *id, ice}})));
  io_.send_text(host, sig::wire_text(sig::sig_json({sig::Sig::Session{sid, "host", label, ice}})));
}

void Hub::on_relay(ConnId c, Client& cl, const Json& msg, std::string_view text) {
  auto sid = tav_engine::common::req<std::string>(msg, "sid");
  if (!sid) return error(c, kUnreadable);
  // Only well-formed messages are passed on; the text itself travels unchanged.
  if (!sig::read_sig(text)) return error(c, kUnreadable);
  if (!cl.peer || *sid != cl.sid) return;  // the peer has left, or another session: nothing to do
  io_.send_text(cl.peer, std::string(text));
  if (tav_engine::common::req<std::string>(msg, "t").value_or("") != "bye") {
    if (auto p = clients_.find(cl.peer); cl.role == Role::Host && is_answer(msg) && p != clients_.end())
      answered(p->second);
    return;
  }
  // A goodbye ends the pairing. The host's connection no longer waits for anyone: until its next
  // attempt registers, an operator who comes back is told the computer is not online, which it
  // retries, instead of busy.
  ConnId host = cl.role == Role::Host ? c : cl.peer;
  auto h = clients_.find(host);
  if (h != clients_.end()) {
    auto on = online_.find(h->second.id);
    if (on != online_.end() && on->second == host) online_.erase(on);
  }
  auto p = clients_.find(cl.peer);
  if (p != clients_.end()) p->second.peer = 0;
  cl.peer = 0;
}

// The host took the operator's offer: the pairing was a real attempt to connect.
void Hub::answered(Client& op) {
  if (!op.unanswered) return;
  op.unanswered = false;
  limits_.answered(op.source, op.id, PairingLimits::Clock::now());
}

// The bindings file is a log: one line "<id> <key Base64>" per binding, appended as hosts appear;
// the first line of an ID decides.
void Hub::load_bindings() {
  if (settings_.bindings_file.empty()) return;
  std::ifstream in(settings_.bindings_file, std::ios::binary);
  std::string line;
  size_t bad = 0;
  while (std::getline(in, line)) {
    size_t sp = line.find(' ');
    auto key = sp == std::string::npos ? tav_engine::Result<identity::PublicKey>(tav_engine::fail(""))
                                       : identity::public_from_b64(line.substr(sp + 1));
    if (!key || !valid_id(line.substr(0, sp))) {
      ++bad;
      continue;
    }
    if (bound_.emplace(line.substr(0, sp), *key).second) by_key_.emplace(key->b64(), line.substr(0, sp));
  }
  if (bad)
    tav_engine::common::diagf("tav-signal: в {} пропущено неверных строк: {}", settings_.bindings_file, bad);
}

std::string Hub::own_id(const identity::PublicKey& key) {
  if (auto it = by_key_.find(key.b64()); it != by_key_.end()) return it->second;
  // Nine digits like the IDs the program makes; a free one is found at once while the space is
  // nearly empty, and the bounded tries only fail when it is nearly full.
  for (int tries = 0; tries < 1000; ++tries) {
    std::string id = std::to_string(tav_engine::common::random_range(100'000'000, 1'000'000'000));
    if (bound_.contains(id)) continue;
    bind(id, key);
    return id;
  }
  return {};
}

void Hub::bind(const std::string& id, const identity::PublicKey& key) {
  bound_[id] = key;
  by_key_.emplace(key.b64(), id);
  if (settings_.bindings_file.empty()) return;
  std::ofstream out(settings_.bindings_file, std::ios::binary | std::ios::app);
  out << id << ' ' << key.b64() << '\n';
  out.flush();
  if (!out)
    tav_engine::common::diagf("tav-signal: не удалось дописать привязку в {}", settings_.bindings_file);
}

}  // namespace tav_signal
