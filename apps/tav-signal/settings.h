#pragma once
// The signalling server's settings: command-line options, each with an environment variable as
// fallback (the option wins), and defaults for a local run on 127.0.0.1.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tav_engine/identity/keys.h"
#include "tav_engine/result.h"

namespace tav_signal {

struct Settings {
  std::optional<std::string> listen;      // plain "ws", "ADDR:PORT"
  std::optional<std::string> tls_listen;  // "wss", "ADDR:PORT"
  std::string cert_file, key_file;        // PEM, for tls_listen
  std::string turn = "127.0.0.1:3478";    // TURN server handed out in every session's ICE list
  std::string turn_secret;                // coturn's static-auth-secret
  bool turn_secret_generated = false;     // none was configured: a random one for this run
  uint64_t turn_ttl = 86400;              // validity of the TURN credentials, seconds
  bool require_pass = false;              // operators must bring a pass signed with the master key
  std::optional<tav_engine::identity::PublicKey> master;
  std::string bindings_file;  // where host ID bindings outlive a restart; empty: memory only
  size_t max_connections = 50000;
  // An open connection that has neither registered nor asked for a host by then is closed.
  uint64_t unbound_time_s = 60;
};

// `args` without the program name; `env` looks a variable up (nullopt when unset).
// Returns the settings, or an error text for the user (the usage text when asked for help).
using EnvLookup = std::optional<std::string> (*)(const char*);
tav_engine::Result<Settings> parse_settings(const std::vector<std::string>& args, EnvLookup env);

extern const char* const kUsage;

}  // namespace tav_signal
