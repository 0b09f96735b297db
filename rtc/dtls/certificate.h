#pragma once
// The self-signed certificate a connection presents in its DTLS handshake, and certificate digests.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tav_base/result.h"

namespace tav_rtc::dtls {

class Certificate {
 public:
  // An ECDSA P-256 key and a self-signed certificate over it with a random serial and name.
  static tav_base::Result<Certificate> generate();
  X509* x509() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  struct CertFree {
    void operator()(X509* p) const { X509_free(p); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::unique_ptr<X509, CertFree> cert_;
};

// The digest for an SDP hash name ("sha-256"...), or null when unsupported.
const EVP_MD* digest_of(std::string_view sdp_hash_name);
// The certificate's DER digest with that hash.
std::optional<std::vector<uint8_t>> certificate_digest(X509* cert, std::string_view sdp_hash_name);

}  // namespace tav_rtc::dtls
