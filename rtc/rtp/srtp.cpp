/*
 * Builds a pair of libsrtp sessions from negotiated key material and uses them to encrypt outgoing
 * and decrypt incoming RTP and RTCP packets in place. create() checks the key and salt lengths for
 * the chosen profile, then sets up an outbound context from the local key and an inbound one from
 * the remote key. The protect calls go through grow(), which enlarges the vector to make room for
 * the authentication trailer. The unprotect calls go through shrink(), which cuts it down to the
 * length libsrtp reports. The library itself is initialised once per process.
 */
#include "tav_rtc/rtp/srtp.h"

#include <srtp2/srtp.h>

#include <climits>
#include <mutex>
#include <string>

namespace tav_rtc::rtp {
namespace {

using tav_base::fail;

// Only the numeric libsrtp status goes into the message, for example "srtp: protect failed (9)".
std::string status_text(const char* what, srtp_err_status_t s) {
  return std::string("srtp: ") + what + " failed (" + std::to_string(int(s)) + ")";
}

// std::call_once makes srtp_init run a single time even across threads, and the cached result is
// returned from then on, so a failed initialisation stays failed for the life of the process.
bool init_library() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = srtp_init() == srtp_err_status_ok; });
  return ok;
}

}  // namespace

// Owns the two sessions and frees whichever were created, so an early return from create() does
// not leak a context already made.
struct Srtp::Impl {
  srtp_t out = nullptr;
  srtp_t in = nullptr;
  ~Impl() {
    if (out) srtp_dealloc(out);
    if (in) srtp_dealloc(in);
  }
};

Srtp::Srtp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Srtp::Srtp(Srtp&&) noexcept = default;
Srtp& Srtp::operator=(Srtp&&) noexcept = default;
Srtp::~Srtp() = default;

tav_base::Result<Srtp> Srtp::create(const SrtpKeys& keys) {
  if (!init_library()) return fail("srtp: library initialisation failed");
  // Keys are always 16 bytes. Salts are 12 bytes for AES-GCM and 14 for the AES-CM profile, so the
  // combined master is 28 or 30 bytes.
  size_t key_len = 16, salt_len = keys.profile == SrtpProfile::AeadAes128Gcm ? 12 : 14;
  if (keys.local_key.size() != key_len || keys.remote_key.size() != key_len ||
      keys.local_salt.size() != salt_len || keys.remote_salt.size() != salt_len)
    return fail("srtp: key material of the wrong length");
  auto impl = std::make_unique<Impl>();
  auto make = [&](const std::vector<uint8_t>& key, const std::vector<uint8_t>& salt, bool outbound,
                  srtp_t& ctx) -> tav_base::Result<void> {
    // libsrtp takes the key and the salt as one buffer, key first.
    std::vector<uint8_t> master(key);
    master.insert(master.end(), salt.begin(), salt.end());
    srtp_policy_t policy{};
    if (keys.profile == SrtpProfile::AeadAes128Gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
    // Any-SSRC policies let one context serve every stream in its direction, so new SSRCs need no
    // further setup.
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = master.data();
    // The replay window covers 1024 packets.
    policy.window_size = 1024;
    // Lets a packet that is sent again with the same sequence number be protected a second time
    // instead of being refused.
    policy.allow_repeat_tx = 1;
    policy.next = nullptr;
    auto s = srtp_create(&ctx, &policy);
    if (s != srtp_err_status_ok) return fail(status_text("context creation", s));
    return {};
  };
  if (auto r = make(keys.local_key, keys.local_salt, true, impl->out); !r) return fail(r.error());
  if (auto r = make(keys.remote_key, keys.remote_salt, false, impl->in); !r) return fail(r.error());
  return Srtp(std::move(impl));
}

namespace {

template <typename F>
tav_base::Result<void> grow(std::vector<uint8_t>& p, const char* what, F call) {
  // Keeps the enlarged size within INT_MAX, because libsrtp takes the length as an int.
  if (p.size() > INT_MAX - SRTP_MAX_TRAILER_LEN - 4) return fail("srtp: packet too large");
  int len = int(p.size());
  // Adds room for the largest trailer plus four more bytes before the call writes past the
  // payload.
  p.resize(p.size() + SRTP_MAX_TRAILER_LEN + 4);
  auto s = call(p.data(), &len);
  if (s != srtp_err_status_ok) {
    // On failure the packet goes back to its original size, so the caller's bytes are left
    // unchanged in length.
    p.resize(p.size() - SRTP_MAX_TRAILER_LEN - 4);
    return fail(status_text(what, s));
  }
  p.resize(size_t(len));
  return {};
}

template <typename F>
tav_base::Result<void> shrink(std::vector<uint8_t>& p, const char* what, F call) {
  if (p.size() > INT_MAX) return fail("srtp: packet too large");
  int len = int(p.size());
  auto s = call(p.data(), &len);
  if (s != srtp_err_status_ok) return fail(status_text(what, s));
  // Rejects a reported length that is negative or longer than the input before it is used for the
  // resize.
  if (len < 0 || size_t(len) > p.size()) return fail("srtp: bad length");
  p.resize(size_t(len));
  return {};
}

}  // namespace

tav_base::Result<void> Srtp::protect_rtp(std::vector<uint8_t>& p) {
  return grow(p, "protect", [&](void* d, int* l) { return srtp_protect(impl_->out, d, l); });
}
tav_base::Result<void> Srtp::protect_rtcp(std::vector<uint8_t>& p) {
  return grow(p, "protect_rtcp", [&](void* d, int* l) { return srtp_protect_rtcp(impl_->out, d, l); });
}
tav_base::Result<void> Srtp::unprotect_rtp(std::vector<uint8_t>& p) {
  // 12 bytes is the fixed RTP header, so anything shorter is refused before libsrtp sees it.
  if (p.size() < 12) return fail("srtp: short packet");
  return shrink(p, "unprotect", [&](void* d, int* l) { return srtp_unprotect(impl_->in, d, l); });
}
tav_base::Result<void> Srtp::unprotect_rtcp(std::vector<uint8_t>& p) {
  // An RTCP packet needs at least its 4-byte header and the sender SSRC.
  if (p.size() < 8) return fail("srtp: short packet");
  return shrink(p, "unprotect_rtcp", [&](void* d, int* l) { return srtp_unprotect_rtcp(impl_->in, d, l); });
}

}  // namespace tav_rtc::rtp
