#pragma once
// The sending half of SRTP and SRTCP with AES-128 counter mode and HMAC-SHA1-80 (RFC 3711), for
// harnesses that play a peer sending protected media. Its keys are derived once; what it knows of
// the streams it sent (per SSRC: the highest packet index, the control packet count) lives in a
// Streams value the caller makes per input, so one input never depends on another.
//
// It gives the same bytes as libsrtp's sender with the program's policy (repeats allowed, a window
// of 1024 packets), without a libsrtp context per input: making one costs several crypto-module key
// imports, which under the sanitizers took most of the media harness's time. The replay build checks
// it against the program's own Srtp.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <unordered_map>
#include <vector>

namespace tav_fuzz {

// SHA1_Init and its kin are deprecated in OpenSSL 3 in favour of the EVP digests, whose copies cost
// an allocation each; the plain context is copied by value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

class SrtpSender {
 public:
  struct Streams {
    std::unordered_map<uint32_t, uint64_t> rtp_index;   // highest 48-bit packet index sent
    std::unordered_map<uint32_t, uint32_t> rtcp_count;  // control packets sent
  };

  SrtpSender(std::span<const uint8_t> master_key, std::span<const uint8_t> master_salt) {
    aes_ = EVP_CIPHER_CTX_new();
    for (int i = 0; i < 2; ++i) {
      const uint8_t base = i == 0 ? 0 : 3;  // labels: RTP 0, 1, 2; RTCP 3, 4, 5
      Keys& k = i == 0 ? rtp_ : rtcp_;
      derive(master_key, master_salt, base, k.enc.data(), k.enc.size());
      derive(master_key, master_salt, base + 2, k.salt.data(), k.salt.size());
      std::array<uint8_t, 20> auth{};
      derive(master_key, master_salt, base + 1, auth.data(), auth.size());
      // The session key's schedule is made once: a packet sets only the counter block.
      k.aes = EVP_CIPHER_CTX_new();
      if (!k.aes || EVP_EncryptInit_ex(k.aes, EVP_aes_128_ctr(), nullptr, k.enc.data(), nullptr) != 1)
        std::abort();
      std::array<uint8_t, 64> pad{};
      for (int j = 0; j < 2; ++j) {
        pad.fill(j == 0 ? 0x36 : 0x5c);
        for (size_t b = 0; b < auth.size(); ++b) pad[b] ^= auth[b];
        SHA_CTX& c = j == 0 ? k.inner : k.outer;
        SHA1_Init(&c);
        SHA1_Update(&c, pad.data(), pad.size());
      }
    }
  }
  SrtpSender(const SrtpSender&) = delete;
  SrtpSender& operator=(const SrtpSender&) = delete;
  ~SrtpSender() {
    EVP_CIPHER_CTX_free(aes_);
    for (Keys* k : {&rtp_, &rtcp_}) {
      EVP_CIPHER_CTX_free(k->aes);
    }
  }

  // In place, as the sender would: false when libsrtp would refuse the packet (a header longer
  // than the packet, or an index too far behind the newest one sent).
  bool protect_rtp(Streams& s, std::vector<uint8_t>& p) {
    if (p.size() < 12) return false;
    size_t start = 12 + 4 * size_t(p[0] & 0x0F);
    if (p[0] & 0x10) {
      if (start + 4 > p.size()) return false;
      start += 4 + 4 * (size_t(p[start + 2]) << 8 | p[start + 3]);
    }
    if (start > p.size()) return false;
    const uint32_t ssrc = be32(&p[8]);
    const uint16_t seq = uint16_t(p[2] << 8 | p[3]);
    uint64_t& last = s.rtp_index[ssrc];
    uint64_t guess = 0;
    const int32_t delta = estimate(last, seq, guess);
    if (delta <= -kWindow) return false;
    if (delta > 0) last += uint64_t(delta);
    std::array<uint8_t, 16> iv{};
    put32(&iv[4], ssrc);
    put48(&iv[8], guess);
    crypt(rtp_, iv, p.data() + start, p.size() - start);
    const uint8_t roc[4] = {uint8_t(guess >> 40), uint8_t(guess >> 32), uint8_t(guess >> 24),
                            uint8_t(guess >> 16)};
    tag(rtp_, p, {roc, 4});
    return true;
  }

  bool protect_rtcp(Streams& s, std::vector<uint8_t>& p) {
    if (p.size() < 8) return false;
    const uint32_t ssrc = be32(&p[4]);
    const uint32_t index = ++s.rtcp_count[ssrc] & 0x7FFFFFFF;
    std::array<uint8_t, 16> iv{};
    put32(&iv[4], ssrc);
    put48(&iv[8], index);
    crypt(rtcp_, iv, p.data() + 8, p.size() - 8);
    const uint32_t e_index = 0x80000000u | index;
    p.insert(p.end(),
             {uint8_t(e_index >> 24), uint8_t(e_index >> 16), uint8_t(e_index >> 8), uint8_t(e_index)});
    tag(rtcp_, p, {});
    return true;
  }

 private:
  static constexpr int64_t kWindow = 1024;

  struct Keys {
    std::array<uint8_t, 16> enc{};
    std::array<uint8_t, 14> salt{};
    EVP_CIPHER_CTX* aes = nullptr;  // AES-128-CTR under `enc`
    // SHA-1 over the key's inner and outer pads, copied for each tag. (The EVP digests allocate a
    // context with every copy, which under the sanitizers took a tenth of the harness's time.)
    SHA_CTX inner{};
    SHA_CTX outer{};
  };

  static uint32_t be32(const uint8_t* b) { return uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]; }
  static void put32(uint8_t* b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (24 - 8 * i));
  }
  static void put48(uint8_t* b, uint64_t v) {
    for (int i = 0; i < 6; ++i) b[i] = uint8_t(v >> (40 - 8 * i));
  }

  // libsrtp's estimate of the packet index: the sequence number alone while the newest index is in
  // the first half of the first cycle, else the rollover count nearest to the newest index.
  // Gives the estimate and its distance from the newest index.
  static int32_t estimate(uint64_t last, uint16_t seq, uint64_t& guess) {
    const int local = uint16_t(last);
    if (last <= 0x8000) {
      guess = seq;
      return int(seq) - local;
    }
    const uint32_t roc = uint32_t(last >> 16);
    uint32_t guess_roc = roc;
    int32_t delta = int(seq) - local;
    if (local < 0x8000) {
      if (int(seq) - local > 0x8000) {
        guess_roc = roc - 1;
        delta -= 0x10000;
      }
    } else if (local - 0x8000 > int(seq)) {
      guess_roc = roc + 1;
      delta += 0x10000;
    }
    guess = uint64_t(guess_roc) << 16 | seq;
    return delta;
  }

  // AES-128 in counter mode over `data`, with the session salt folded into the first 14 bytes of iv.
  void crypt(const Keys& k, std::array<uint8_t, 16> iv, uint8_t* data, size_t n) {
    for (size_t i = 0; i < k.salt.size(); ++i) iv[i] ^= k.salt[i];
    int out = 0;
    if (EVP_EncryptInit_ex(k.aes, nullptr, nullptr, nullptr, iv.data()) != 1 ||
        (n > 0 && EVP_EncryptUpdate(k.aes, data, &out, data, int(n)) != 1))
      std::abort();
  }

  // Appends the first 80 bits of HMAC-SHA1 over the packet and `more`.
  void tag(const Keys& k, std::vector<uint8_t>& p, std::span<const uint8_t> more) {
    uint8_t inner[SHA_DIGEST_LENGTH], outer[SHA_DIGEST_LENGTH];
    SHA_CTX c = k.inner;
    SHA1_Update(&c, p.data(), p.size());
    SHA1_Update(&c, more.data(), more.size());
    SHA1_Final(inner, &c);
    c = k.outer;
    SHA1_Update(&c, inner, sizeof inner);
    SHA1_Final(outer, &c);
    p.insert(p.end(), outer, outer + 10);
  }

  // The key derivation of RFC 3711 (section 4.3) with a rate of zero: AES-CM of zeros under the
  // master key, from the master salt with the label in its eighth byte.
  void derive(std::span<const uint8_t> key, std::span<const uint8_t> salt, uint8_t label, uint8_t* out,
              size_t n) {
    std::array<uint8_t, 16> iv{};
    std::memcpy(iv.data(), salt.data(), salt.size() < 14 ? salt.size() : 14);
    iv[7] ^= label;
    std::memset(out, 0, n);
    int len = 0;
    if (EVP_EncryptInit_ex(aes_, EVP_aes_128_ctr(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(aes_, out, &len, out, int(n)) != 1)
      std::abort();
  }

  EVP_CIPHER_CTX* aes_ = nullptr;  // for the key derivation
  Keys rtp_, rtcp_;
};

#pragma GCC diagnostic pop

}  // namespace tav_fuzz
