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
  // Where host ID bindings and paused sources outlive a restart; empty only when asked for.
  std::string bindings_file;
  size_t max_connections = 50000;
  // One address (an IPv6 /64 as one) takes no more than its share of the server.
  size_t max_per_address = 1000;       // open connections
  size_t hosts_per_address = 500;      // hosts registered at once
  unsigned new_ids_per_address = 200;  // new IDs bound at once, then one a minute
  // One network (an IPv4 /24, an IPv6 /48) takes no more than its share of the server either, so
  // that a few hundred neighbouring addresses cannot hold it all.
  size_t max_per_network = 5000;        // open connections
  unsigned new_ids_per_network = 1000;  // new IDs bound at once, then one every 6 s
  unsigned network_id_share = 1;        // percent of max_ids bound to one network
  size_t ids_per_key = 8;               // IDs bound to one host key
  size_t max_ids = 1'000'000;           // IDs bound over all
  uint32_t forget_days = 365;           // a binding unseen this long is forgotten
  // An open connection that has neither registered nor asked for a host by then is closed.
  uint64_t unbound_time_s = 60;
};

// `args` without the program name; `env` looks a variable up (nullopt when unset).
// Returns the settings, or an error text for the user (the usage text when asked for help).
using EnvLookup = std::optional<std::string> (*)(const char*);
tav_engine::Result<Settings> parse_settings(const std::vector<std::string>& args, EnvLookup env);

extern const char* const kUsage;

}  // namespace tav_signal
