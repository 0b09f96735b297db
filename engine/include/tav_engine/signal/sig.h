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
  };
  struct Session {
    std::string sid;
    std::string role;
    std::string peer_id;
    std::vector<IceServer> ice;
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
  // Local notice that the connection to the server ended; never on the wire.
  struct Closed {};

  std::variant<Challenge, Registered, Session, Signal, Bye, Error, Closed> v;
};

}  // namespace tav_engine::signal
