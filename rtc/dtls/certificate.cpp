/*
 * Makes the self-signed certificate a DTLS endpoint presents, and hashes certificates by their SDP
 * hash name. generate draws 12 random bytes: the first 8 become the serial and the last 4 become
 * the eight hex digits of the common name. Every failure clears OpenSSL's per-thread error queue
 * before returning, so later SSL_get_error calls start clean.
 */
#include "certificate.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <string>

namespace tav_rtc::dtls {

using tav_base::fail;
using tav_base::Result;

Result<Certificate> Certificate::generate() {
  Certificate c;
  c.key_.reset(EVP_EC_gen("P-256"));
  c.cert_.reset(X509_new());
  X509* x = c.cert_.get();
  uint8_t rnd[12];
  if (!c.key_ || !x || RAND_bytes(rnd, sizeof rnd) != 1) {
    ERR_clear_error();
    return fail("dtls: cannot make a key");
  }
  uint64_t serial = 0;
  for (int i = 0; i < 8; ++i) serial = serial << 8 | rnd[i];
  serial &= 0x7fffffffffffffffULL;  // a positive serial
  std::string name = "tavro-";
  for (int i = 8; i < 12; ++i)
    name += "0123456789abcdef"[rnd[i] >> 4], name += "0123456789abcdef"[rnd[i] & 15];
  X509_NAME* subject = X509_get_subject_name(x);
  // Version value 2 means X.509 v3. Validity runs from one day before now to thirty days after,
  // which tolerates a peer clock up to a day behind. Issuer equals subject and the certificate is
  // signed with its own key, so peers check it by fingerprint rather than by chain.
  bool ok =
      X509_set_version(x, 2) == 1 && ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(x), -86400) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400) != nullptr &&
      X509_set_pubkey(x, c.key_.get()) == 1 &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) == 1 &&
      X509_set_issuer_name(x, subject) == 1 && X509_sign(x, c.key_.get(), EVP_sha256()) > 0;
  if (!ok) {
    ERR_clear_error();
    return fail("dtls: cannot make a certificate");
  }
  return c;
}

const EVP_MD* digest_of(std::string_view name) {
  // Names match only in exact lower case; Fingerprint::parse lowercases the hash name before
  // calling this.
  if (name == "sha-1") return EVP_sha1();
  if (name == "sha-224") return EVP_sha224();
  if (name == "sha-256") return EVP_sha256();
  if (name == "sha-384") return EVP_sha384();
  if (name == "sha-512") return EVP_sha512();
  return nullptr;
}

std::optional<std::vector<uint8_t>> certificate_digest(X509* cert, std::string_view name) {
  const EVP_MD* md = digest_of(name);
  if (md == nullptr || cert == nullptr) return std::nullopt;
  // The buffer starts at EVP_MAX_MD_SIZE and is cut to the length X509_digest reports, for example
  // 32 bytes for sha-256.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  if (X509_digest(cert, md, out.data(), &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace tav_rtc::dtls
