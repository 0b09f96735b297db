#pragma once
// Time-limited TURN credentials as coturn checks them with "use-auth-secret": the user name is
// "<expiry unix time>:<name>" and the password is Base64(HMAC-SHA1(shared secret, user name)).
#include <cstdint>
#include <string>
#include <string_view>

namespace tav_signal {

struct TurnCred {
  std::string username;
  std::string credential;
};

TurnCred turn_credentials(std::string_view secret, std::string_view name, uint64_t expiry_unix);

}  // namespace tav_signal
