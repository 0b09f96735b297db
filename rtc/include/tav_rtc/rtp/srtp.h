#pragma once
// SRTP and SRTCP (RFC 3711, RFC 7714) for one connection, with the master keys that DTLS exported:
// one libsrtp context protects what this side sends, another checks what it receives.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tav_base/result.h"

namespace tav_rtc::rtp {

enum class SrtpProfile : uint16_t { Aes128CmSha1_80 = 0x0001, AeadAes128Gcm = 0x0007 };

struct SrtpKeys {
  SrtpProfile profile{};
  std::vector<uint8_t> local_key, local_salt, remote_key, remote_salt;
};

class Srtp {
 public:
  static tav_base::Result<Srtp> create(const SrtpKeys& keys);
  Srtp(Srtp&&) noexcept;
  Srtp& operator=(Srtp&&) noexcept;
  ~Srtp();

  // In place: the packet grows by the authentication tag (capacity is added as needed).
  tav_base::Result<void> protect_rtp(std::vector<uint8_t>& packet);
  tav_base::Result<void> protect_rtcp(std::vector<uint8_t>& packet);
  // In place: the packet shrinks to the plain text. Fails on bad tags, replays and garbage.
  tav_base::Result<void> unprotect_rtp(std::vector<uint8_t>& packet);
  tav_base::Result<void> unprotect_rtcp(std::vector<uint8_t>& packet);

 private:
  struct Impl;
  explicit Srtp(std::unique_ptr<Impl>);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tav_rtc::rtp
