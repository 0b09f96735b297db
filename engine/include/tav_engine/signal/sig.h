#pragma once
// The signalling server's messages as the session receives them.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tav_engine/common/json.h"

namespace tav_engine::signal {

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

struct Sig {
  struct Challenge {
    std::string nonce;
  };
  struct Registered {
    std::string id;
    // The server counts the host's verdicts on codes and takes its status (see "tried").
    bool knocks = false;
  };
  struct Session {
    std::string sid;
    std::string role;
    std::string peer_id;
    std::vector<IceServer> ice;
    // Host: the opaque tag of the operator's source (its wrong codes are counted under it).
    std::string tag;
    // Operator after a proven code: the host's MAC over the exchange, Base64.
    std::string confirm;
  };
  struct Signal {
    std::string sid;
    common::Json data;
  };
  struct Bye {
    std::string sid;
    bool final = false;
  };
  struct Error {
    std::string msg;
  };
  // The proof of the code (see identity/code_proof.h), as the server passes it between the two.
  // Host: an operator asks with its share; `sid` names the try and becomes the pairing's.
  struct Knock {
    std::string sid;
    std::string nonce;  // the server's challenge to the operator: part of the proof's channel
    std::string share;  // Base64
    std::string tag;    // opaque per source
  };
  // Operator: the host's share for its try.
  struct KnockShare {
    std::string sid;
    std::string share;
  };
  // Host: the operator's MAC for a try.
  struct KnockProof {
    std::string sid;
    std::string mac;
  };
  // Operator: the host found the proof wrong.
  struct WrongCode {
    std::string sid;
  };
  // Operator: the try ended without testing the code (it gave way to newer ones, or no proof came
  // in time); nothing was counted against it, and a new try may follow at once.
  struct KnockVoid {
    std::string sid;
  };
  // Host: the server gave up try `sid` without a verdict (it gave way, or its operator left); its
  // place at the host is free. Sent only to hosts that said at registration that they take it.
  struct KnockGone {
    std::string sid;
  };
  // Local notice that the connection to the server ended; never on the wire.
  struct Closed {};

  std::variant<Challenge, Registered, Session, Signal, Bye, Error, Knock, KnockShare, KnockProof, WrongCode,
               KnockVoid, KnockGone, Closed>
      v;
};

}  // namespace tav_engine::signal
