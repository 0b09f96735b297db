#pragma once
// The client of the signalling server: one WebSocket connection ("ws" or "wss") served by a thread
// of its own. Outgoing messages are queued by `send` and written one frame each; every readable
// message from the server reaches the callback as a `Sig`, in order, and a lost connection is
// reported once, as `Sig::Closed`, always last. Dropping the client closes the connection after
// every message queued before the drop has been written.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tav_engine/chan.h"
#include "tav_engine/common/json.h"
#include "tav_engine/result.h"
#include "tav_engine/session/ev.h"
#include "tav_engine/signal/sig.h"

namespace tav_engine::signal {

struct ClientOptions {
  // Connecting, TLS and the opening handshake of each URL (a redirect starts anew) end within this.
  std::chrono::milliseconds open_timeout{10'000};
  // Keep-alive on an open connection: after `ping_after` without any byte from the server a ping
  // is sent; after `dead_after` without any byte the connection counts as lost (read failure).
  // The same limit bounds a write that does not make progress.
  std::chrono::milliseconds ping_after{15'000};
  std::chrono::milliseconds dead_after{45'000};
  // A PEM file of certificates trusted in addition to the system's (tests with their own CA).
  std::string extra_ca_file;
};

class Wake;

class SignalClient {
 public:
  using Callback = std::function<void(Sig)>;

  // Blocks until the connection is open or has failed. The error text is
  // "справочная <url>: <what went wrong>", with the URL exactly as passed.
  static Result<SignalClient> connect(std::string_view url, Callback callback,
                                      const ClientOptions& options = {});

  // A client whose messages go, in their wire form, into `tx` instead of to a server (tests and
  // tools that drive a session without one).
  static SignalClient to_queue(Sender<std::string> tx) { return SignalClient(std::move(tx), nullptr); }

  // Queues one message in its compact wire form; dropped silently once the connection has ended.
  void send(const common::Json& msg) const;

  SignalClient(SignalClient&&) noexcept;
  SignalClient& operator=(SignalClient&&) noexcept;
  SignalClient(const SignalClient&) = delete;
  SignalClient& operator=(const SignalClient&) = delete;
  ~SignalClient();

 private:
  SignalClient(Sender<std::string> tx, std::shared_ptr<const Wake> wake);
  void drop();
  Sender<std::string> tx_;
  // Wakes the connection's thread for each queued text and for the drop (none for a queue client).
  std::shared_ptr<const Wake> wake_;
};

// The session's callback: each message becomes `Ev::Sig` in the session's channel; a post into a
// finished session is dropped.
SignalClient::Callback post_to(EvSender events);

}  // namespace tav_engine::signal
