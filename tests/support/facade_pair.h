#pragma once
// The real host service and the real operator of the end-to-end drivers against one tav-signal, as
// the pairing tests start them: a host until it has registered, one operator try to its end, and a
// stranger's proof of a code made by hand from an address of its own.
// The test's target defines FACADE_DRIVER and SESSION_DRIVER, the drivers' paths.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "support/facade_host.h"
#include "support/plain_ws.h"
#include "support/process.h"
#include "tav_engine/common/base64.h"
#include "tav_engine/identity/code_proof.h"
#include "tav_engine/signal/messages.h"

namespace tav_test {

using Env = std::map<std::string, std::string>;

inline uint16_t port_of(const std::string& url) {
  return uint16_t(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Starts the host service in its own data folder; true once it has registered.
inline bool start_host(FacadeHost& host, Env env) {
  env["TAV_DATA_DIR"] = host.data->path().string();
  host.proc = Process::start({FACADE_DRIVER, "host"}, env, host.out);
  return host.proc && host.wait_for("EVENT Ready", 1, std::chrono::seconds(60)) && !host.id().empty();
}

// One try of the real operator (its data folder `data`, where the host keys it pinned stay) for
// host `id` with `code`: its output once it has ended.
inline std::string operator_try(Env env, const std::filesystem::path& data, const std::string& id,
                                const std::string& code) {
  LoggedRun op;
  env["TAV_DATA_DIR"] = data.string();
  op.proc =
      Process::start({SESSION_DRIVER, "operator", id, "--code", code, "--close-after-ms", "0"}, env, op.out);
  if (!op.proc) return "(the operator did not start)";
  if (!op.proc->wait(std::chrono::seconds(120))) return "(the operator did not end)\n" + op.output();
  return op.output();
}

// What a stranger does once the host has answered its share: sends its MAC and waits for the
// verdict, never sends one, or sends it and hangs up at once.
enum class Mac { Send, Never, HangUp };

// A stranger's proof of `code` for host `id` from `ip`: what the server answered in the end (the
// host's verdict, a pairing, a void try or a refusal); `Closed` when the stranger hung up.
inline tav_engine::signal::Sig knock(uint16_t port, const char* ip, const std::string& id,
                                     const std::string& code, Mac mac) {
  namespace sig = tav_engine::signal;
  namespace identity = tav_engine::identity;
  using Clock = std::chrono::steady_clock;
  const sig::Sig closed{sig::Sig::Closed{}};
  auto c = PlainClient::open(port, ip);
  if (!c) return closed;
  auto challenge = c->next(Clock::now() + std::chrono::seconds(20));
  auto* ch = challenge ? std::get_if<sig::Sig::Challenge>(&challenge->v) : nullptr;
  if (!ch) return closed;
  auto proof = identity::CodeProof::start(identity::CodeProof::Role::Operator, code, id, ch->nonce);
  c->send(sig::connect_msg(id, tav_engine::common::b64_encode(proof->share())));
  for (;;) {
    auto s = c->next(Clock::now() + std::chrono::seconds(30));
    if (!s) return closed;
    auto* share = std::get_if<sig::Sig::KnockShare>(&s->v);
    if (!share) return std::move(*s);
    if (mac == Mac::Never) continue;
    auto theirs = tav_engine::common::b64_decode(share->share);
    if (!theirs || !proof->finish(*theirs, share->sid)) return closed;
    c->send(sig::knock_proof_msg(share->sid, tav_engine::common::b64_encode(proof->mac())));
    if (mac == Mac::HangUp) return closed;
  }
}

}  // namespace tav_test
