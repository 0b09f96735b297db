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

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <unordered_map>
#include <vector>

namespace tav_fuzz {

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
      k.inner = EVP_MD_CTX_new();
      k.outer = EVP_MD_CTX_new();
      std::array<uint8_t, 64> pad{};
      for (int j = 0; j < 2; ++j) {
        pad.fill(j == 0 ? 0x36 : 0x5c);
        for (size_t b = 0; b < auth.size(); ++b) pad[b] ^= auth[b];
        EVP_MD_CTX* c = j == 0 ? k.inner : k.outer;
        if (EVP_DigestInit_ex(c, EVP_sha1(), nullptr) != 1 ||
            EVP_DigestUpdate(c, pad.data(), pad.size()) != 1)
          std::abort();
      }
    }
    mac_ = EVP_MD_CTX_new();
  }
  SrtpSender(const SrtpSender&) = delete;
  SrtpSender& operator=(const SrtpSender&) = delete;
  ~SrtpSender() {
    EVP_CIPHER_CTX_free(aes_);
    EVP_MD_CTX_free(mac_);
    for (Keys* k : {&rtp_, &rtcp_}) {
      EVP_MD_CTX_free(k->inner);
      EVP_MD_CTX_free(k->outer);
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
    EVP_MD_CTX* inner = nullptr;  // SHA-1 over the key's inner pad, copied for each tag
    EVP_MD_CTX* outer = nullptr;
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
    if (EVP_EncryptInit_ex(aes_, EVP_aes_128_ctr(), nullptr, k.enc.data(), iv.data()) != 1 ||
        (n > 0 && EVP_EncryptUpdate(aes_, data, &out, data, int(n)) != 1))
      std::abort();
  }

  // Appends the first 80 bits of HMAC-SHA1 over the packet and `more`.
  void tag(const Keys& k, std::vector<uint8_t>& p, std::span<const uint8_t> more) {
    uint8_t inner[EVP_MAX_MD_SIZE], outer[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (EVP_MD_CTX_copy_ex(mac_, k.inner) != 1 || EVP_DigestUpdate(mac_, p.data(), p.size()) != 1 ||
        EVP_DigestUpdate(mac_, more.data(), more.size()) != 1 || EVP_DigestFinal_ex(mac_, inner, &n) != 1 ||
        EVP_MD_CTX_copy_ex(mac_, k.outer) != 1 || EVP_DigestUpdate(mac_, inner, n) != 1 ||
        EVP_DigestFinal_ex(mac_, outer, &n) != 1)
      std::abort();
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

  EVP_CIPHER_CTX* aes_ = nullptr;
  EVP_MD_CTX* mac_ = nullptr;
  Keys rtp_, rtcp_;
};

}  // namespace tav_fuzz
