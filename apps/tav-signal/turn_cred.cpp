/*
 * Formats the expiring user name, signs it with the shared secret and returns both.
 */
#include "turn_cred.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include "tav_engine/common/base64.h"

namespace tav_signal {

TurnCred turn_credentials(std::string_view secret, std::string_view name, uint64_t expiry_unix) {
  TurnCred c;
  c.username = fmt::format("{}:{}", expiry_unix, name);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // HMAC writes `len` bytes, 20 for SHA-1, and only those are encoded below.
  HMAC(EVP_sha1(), secret.data(), int(secret.size()),
       reinterpret_cast<const unsigned char*>(c.username.data()), c.username.size(), mac, &len);
  c.credential = tav_engine::common::b64_encode({mac, len});
  return c;
}

}  // namespace tav_signal
