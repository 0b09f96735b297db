#pragma once
// Proof of the access code before a host gives an operator its attention: a balanced
// password-authenticated key exchange (CPace over ristretto255). Each side turns the code and the
// channel (the host's ID and the server's nonce for this try) into a secret group generator,
// sends a share made with a fresh secret scalar, and derives a key from the other's share and the
// pairing's session ID. Only a side that used the same code derives the same key, which each side
// shows with a MAC. Neither the server nor anyone on the path learns anything from the messages
// that lets them test codes offline: every guess costs one exchange with the host.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "tav_engine/result.h"

namespace tav_engine::identity {

class CodeProof {
 public:
  using Share = std::array<uint8_t, 32>;
  using Mac = std::array<uint8_t, 32>;
  enum class Role : uint8_t { Operator, Host };

  // A fresh secret scalar and this side's share. Fails only when libsodium cannot start.
  static Result<CodeProof> start(Role role, std::string_view code, std::string_view host_id,
                                 std::string_view nonce);
  CodeProof(CodeProof&& other) noexcept;
  CodeProof& operator=(CodeProof&& other) noexcept;
  CodeProof(const CodeProof&) = delete;
  CodeProof& operator=(const CodeProof&) = delete;
  ~CodeProof();

  const Share& share() const { return share_; }
  // Takes the other side's share and the pairing's session ID. Refuses a share that is not a
  // canonical ristretto255 encoding or that gives the identity element.
  Result<void> finish(std::span<const uint8_t> peer_share, std::string_view sid);
  bool finished() const { return finished_; }
  // This side's MAC, and the check of the other side's (constant time); both need `finish`.
  Mac mac() const;
  bool check(std::span<const uint8_t> peer_mac) const;

 private:
  CodeProof() = default;
  Mac mac_of(Role role) const;

  Role role_ = Role::Operator;
  std::array<uint8_t, 32> scalar_{};
  Share share_{};
  std::array<uint8_t, 64> key_{};  // the intermediate session key, after `finish`
  bool finished_ = false;
};

}  // namespace tav_engine::identity
