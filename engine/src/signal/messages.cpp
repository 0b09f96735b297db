/*
 * Converts signalling messages between JSON and the Sig variant. read_sig parses wire text and
 * reads its "t" field, then read_variant picks the Sig alternative and checks that alternative's
 * fields. In the other direction, sig_json turns any Sig back into JSON, and the *_msg builders
 * make the outgoing requests that wire_text serialises. Every reader stops at the first missing or
 * mistyped field and returns that error text, never a partial message. Optional fields that hold
 * their default are left out of the JSON, and the readers' value_or calls restore the same
 * defaults.
 */
#include "tav_engine/signal/messages.h"

#include <type_traits>

namespace tav_engine::signal {
namespace {

using common::Json;
using common::opt;
using common::req;

// Early return of the error of a Result-producing expression.
#define TRY_SET(var, expr)                       \
  do {                                           \
    auto r_ = (expr);                            \
    if (!r_) return fail(std::move(r_.error())); \
    var = std::move(*r_);                        \
  } while (0)

// Reads one ICE server entry. "urls" must be an array of strings, and an empty array passes.
// Username and credential go through opt, and any error it gives ends the read.
Result<IceServer> read_ice(const Json& j) {
  if (!j.is_object()) return fail("ice: ожидался объект JSON");
  IceServer s;
  auto urls = j.find("urls");
  if (urls == j.end()) return fail("ice: нет поля urls");
  if (!urls->is_array()) return fail("ice: поле urls неверного типа");
  // A single non-string element rejects the whole entry rather than being skipped, so the url list
  // is never partial.
  for (const auto& u : *urls) {
    if (!u.is_string()) return fail("ice: поле urls неверного типа");
    s.urls.push_back(u.get<std::string>());
  }
  TRY_SET(s.username, opt<std::string>(j, "username"));
  TRY_SET(s.credential, opt<std::string>(j, "credential"));
  return s;
}

// Chooses the alternative by the exact, case-sensitive value of t. Each branch reads its fields in
// order, and the first failing TRY_SET returns that field's error. For example,
// {"t":"bye","sid":"x"} gives Bye with final false, while {"t":"bye"} fails on sid.
Result<Sig> read_variant(const Json& j, std::string_view t) {
  if (t == "challenge") {
    Sig::Challenge c;
    TRY_SET(c.nonce, req<std::string>(j, "nonce"));
    return Sig{std::move(c)};
  }
  if (t == "registered") {
    Sig::Registered r;
    TRY_SET(r.id, req<std::string>(j, "id"));
    std::optional<bool> knocks;
    TRY_SET(knocks, opt<bool>(j, "knocks"));
    // An absent knocks reads as false, which is the value sig_json leaves out.
    r.knocks = knocks.value_or(false);
    return Sig{std::move(r)};
  }
  if (t == "session") {
    Sig::Session s;
    TRY_SET(s.sid, req<std::string>(j, "sid"));
    TRY_SET(s.role, req<std::string>(j, "role"));
    TRY_SET(s.peer_id, req<std::string>(j, "peer_id"));
    // ice is required even when it is empty. A missing field and a non-array both fail, and one
    // bad entry fails the whole session message.
    auto ice = j.find("ice");
    if (ice == j.end()) return fail("нет поля ice");
    if (!ice->is_array()) return fail("поле ice неверного типа");
    for (const auto& e : *ice) {
      IceServer srv;
      TRY_SET(srv, read_ice(e));
      s.ice.push_back(std::move(srv));
    }
    // One holder is reused for tag and confirm. TRY_SET assigns it each time, even when opt gives
    // nothing, so no tag value carries over into confirm.
    std::optional<std::string> extra;
    TRY_SET(extra, opt<std::string>(j, "tag"));
    s.tag = extra.value_or("");
    TRY_SET(extra, opt<std::string>(j, "confirm"));
    s.confirm = extra.value_or("");
    return Sig{std::move(s)};
  }
  if (t == "signal") {
    Sig::Signal s;
    TRY_SET(s.sid, req<std::string>(j, "sid"));
    // data is kept as whatever JSON value is there; its content is not checked here.
    TRY_SET(s.data, req<Json>(j, "data"));
    return Sig{std::move(s)};
  }
  if (t == "bye") {
    Sig::Bye b;
    TRY_SET(b.sid, req<std::string>(j, "sid"));
    std::optional<bool> fin;
    TRY_SET(fin, opt<bool>(j, "final"));
    b.final = fin.value_or(false);
    return Sig{std::move(b)};
  }
  if (t == "error") {
    Sig::Error e;
    TRY_SET(e.msg, req<std::string>(j, "msg"));
    return Sig{std::move(e)};
  }
  if (t == "knock") {
    Sig::Knock k;
    TRY_SET(k.sid, req<std::string>(j, "sid"));
    TRY_SET(k.nonce, req<std::string>(j, "nonce"));
    TRY_SET(k.share, req<std::string>(j, "share"));
    TRY_SET(k.tag, req<std::string>(j, "tag"));
    return Sig{std::move(k)};
  }
  if (t == "knock_share") {
    Sig::KnockShare k;
    TRY_SET(k.sid, req<std::string>(j, "sid"));
    TRY_SET(k.share, req<std::string>(j, "share"));
    return Sig{std::move(k)};
  }
  if (t == "knock_proof") {
    Sig::KnockProof k;
    TRY_SET(k.sid, req<std::string>(j, "sid"));
    TRY_SET(k.mac, req<std::string>(j, "mac"));
    return Sig{std::move(k)};
  }
  if (t == "wrong_code") {
    Sig::WrongCode w;
    TRY_SET(w.sid, req<std::string>(j, "sid"));
    return Sig{std::move(w)};
  }
  if (t == "knock_void") {
    Sig::KnockVoid v;
    TRY_SET(v.sid, req<std::string>(j, "sid"));
    return Sig{std::move(v)};
  }
  if (t == "knock_gone") {
    Sig::KnockGone g;
    TRY_SET(g.sid, req<std::string>(j, "sid"));
    return Sig{std::move(g)};
  }
  // Any other type ends in an error naming it, including outgoing kinds such as register that
  // these readers never accept.
  return fail("неизвестный тип сообщения " + std::string(t));
}

#undef TRY_SET

}  // namespace

// The text must be JSON with a string field t. A parse error or a field error is returned
// unchanged.
Result<Sig> read_sig(std::string_view text) {
  auto j = common::json_parse(text);
  if (!j) return fail(j.error());
  auto t = req<std::string>(*j, "t");
  if (!t) return fail(t.error());
  return read_variant(*j, *t);
}

// Each listed alternative maps to an object with the same t value and field names that
// read_variant expects. The last branch returns null for any alternative not listed.
Json sig_json(const Sig& sig) {
  return std::visit(
      [](const auto& m) -> Json {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Sig::Challenge>) {
          return {{"t", "challenge"}, {"nonce", m.nonce}};
        } else if constexpr (std::is_same_v<M, Sig::Registered>) {
          Json j = {{"t", "registered"}, {"id", m.id}};
          // knocks is written only when true, matching the reader's false default.
          if (m.knocks) j["knocks"] = true;
          return j;
        } else if constexpr (std::is_same_v<M, Sig::Session>) {
          Json ice = Json::array();
          for (const auto& s : m.ice) {
            // The urls list becomes a JSON array; username and credential appear only when set.
            Json e = {{"urls", s.urls}};
            if (s.username) e["username"] = *s.username;
            if (s.credential) e["credential"] = *s.credential;
            ice.push_back(std::move(e));
          }
          Json j = {{"t", "session"},
                    {"sid", m.sid},
                    {"role", m.role},
                    {"peer_id", m.peer_id},
                    {"ice", std::move(ice)}};
          // Empty tag and confirm stay off the wire, and the reader turns their absence back into
          // empty strings.
          if (!m.tag.empty()) j["tag"] = m.tag;
          if (!m.confirm.empty()) j["confirm"] = m.confirm;
          return j;
        } else if constexpr (std::is_same_v<M, Sig::Signal>) {
          return {{"t", "signal"}, {"sid", m.sid}, {"data", m.data}};
        } else if constexpr (std::is_same_v<M, Sig::Bye>) {
          return {{"t", "bye"}, {"sid", m.sid}, {"final", m.final}};
        } else if constexpr (std::is_same_v<M, Sig::Error>) {
          return {{"t", "error"}, {"msg", m.msg}};
        } else if constexpr (std::is_same_v<M, Sig::Knock>) {
          return {{"t", "knock"}, {"sid", m.sid}, {"nonce", m.nonce}, {"share", m.share}, {"tag", m.tag}};
        } else if constexpr (std::is_same_v<M, Sig::KnockShare>) {
          return {{"t", "knock_share"}, {"sid", m.sid}, {"share", m.share}};
        } else if constexpr (std::is_same_v<M, Sig::KnockProof>) {
          return {{"t", "knock_proof"}, {"sid", m.sid}, {"mac", m.mac}};
        } else if constexpr (std::is_same_v<M, Sig::WrongCode>) {
          return {{"t", "wrong_code"}, {"sid", m.sid}};
        } else if constexpr (std::is_same_v<M, Sig::KnockVoid>) {
          return {{"t", "knock_void"}, {"sid", m.sid}};
        } else if constexpr (std::is_same_v<M, Sig::KnockGone>) {
          return {{"t", "knock_gone"}, {"sid", m.sid}};
        } else {
          return nullptr;
        }
      },
      sig.v);
}

// key_b64 and sig_b64 are placed as given. With knocks true, the message also carries knock_gone,
// which a plain register leaves out.
Json register_msg(std::string_view id, std::string_view key_b64, std::string_view sig_b64, bool knocks) {
  Json j = {{"t", "register"}, {"id", id}, {"key", key_b64}, {"sig", sig_b64}};
  // A host that takes proofs understands "knock_gone" too.
  if (knocks) {
    j["knocks"] = true;
    j["knock_gone"] = true;
  }
  return j;
}

// This full connect form adds cert and sig. In both connect forms an empty share leaves the field
// out.
Json connect_msg(std::string_view id, std::string_view cert, std::string_view sig_b64,
                 std::string_view share) {
  Json j = {{"t", "connect"}, {"id", id}, {"cert", cert}, {"sig", sig_b64}};
  if (!share.empty()) j["share"] = share;
  return j;
}

Json connect_msg(std::string_view id, std::string_view share) {
  Json j = {{"t", "connect"}, {"id", id}};
  if (!share.empty()) j["share"] = share;
  return j;
}

// The t value is knock_answer, the same type knock_busy_msg uses with busy in place of share.
Json knock_share_msg(std::string_view sid, std::string_view share) {
  return {{"t", "knock_answer"}, {"sid", sid}, {"share", share}};
}

// Any Busy value other than Session is written as pairing.
Json knock_busy_msg(std::string_view sid, Busy why) {
  return {{"t", "knock_answer"}, {"sid", sid}, {"busy", why == Busy::Session ? "session" : "pairing"}};
}

Json knock_proof_msg(std::string_view sid, std::string_view mac) {
  return {{"t", "knock_proof"}, {"sid", sid}, {"mac", mac}};
}

// ok always appears, and confirm only when non-empty. guess appears only when false, so a true
// guess is sent by leaving the field out.
Json tried_msg(std::string_view sid, bool right, std::string_view confirm, bool guess) {
  Json j = {{"t", "tried"}, {"sid", sid}, {"ok", right}};
  if (!confirm.empty()) j["confirm"] = confirm;
  if (!guess) j["guess"] = false;
  return j;
}

// Uses the same mapping as knock_busy_msg: Session gives session, and anything else gives pairing.
Json status_msg(Busy state) {
  return {{"t", "status"}, {"state", state == Busy::Session ? "session" : "pairing"}};
}

Json signal_msg(std::string_view sid, Json data) {
  return {{"t", "signal"}, {"sid", sid}, {"data", std::move(data)}};
}

Json bye_msg(std::string_view sid, bool final) {
  return {{"t", "bye"}, {"sid", sid}, {"final", final}};
}

// SignalClient::send puts this text on its queue, and the pump thread sends it as one text frame.
std::string wire_text(const Json& msg) {
  return common::json_dump(msg);
}

}  // namespace tav_engine::signal
