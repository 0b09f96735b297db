#pragma once
// Ed25519 identities: keys and their Base64 texts, signatures carried as Base64, the host's
// persistent key, the texts signed towards the signalling server and the session binding.
//
// Base64 here is the standard alphabet with "=" padding; input may carry white space at both ends,
// the rest must be canonical.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tav_engine/common/bytes.h"
#include "tav_engine/result.h"

namespace tav_engine::identity {

// A 32-byte compressed Ed25519 point. Values made by `public_from_b64` or taken from a
// `SigningKey` are valid curve points.
struct PublicKey {
  std::array<uint8_t, 32> bytes{};

  std::string b64() const;  // 44 characters
  bool operator==(const PublicKey&) const = default;
};

// An Ed25519 key pair made from its 32-byte secret seed; only the seed is ever stored.
class SigningKey {
 public:
  static SigningKey from_seed(std::span<const uint8_t, 32> seed);
  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey();

  std::span<const uint8_t, 32> seed() const { return seed_; }  // secret
  const PublicKey& public_key() const { return public_; }

 private:
  SigningKey() = default;
  std::array<uint8_t, 32> seed_{};
  PublicKey public_;
};

// A new key from 32 bytes of the operating system's secure random generator.
SigningKey new_key();
// Errors: "ключ — не base64", "ключ — не 32 байта".
Result<SigningKey> secret_from_b64(std::string_view text);
// Errors: "ключ — не base64", "ключ — не 32 байта", "неверный ключ" (not a curve point).
Result<PublicKey> public_from_b64(std::string_view text);

// The 64-byte signature of `msg` as Base64 (88 characters).
std::string sig_b64(const SigningKey& key, std::span<const uint8_t> msg);
// True when `sig` is Base64 of a 64-byte signature of `msg` made by `key`; false on any failure.
bool verify_b64(const PublicKey& key, std::span<const uint8_t> msg, std::string_view sig);

// A secret key as its file gave it.
struct StoredKey {
  SigningKey key;
  // Where a damaged key file was moved; a new key was made and stored in its place.
  std::optional<std::filesystem::path> set_aside;
};

// The key stored in `path` (Base64 of the seed). A missing file gets a new key, stored readable by
// its owner only; a file whose content is not a key is first moved aside (never overwritten). A
// file that exists but cannot be read (rights, a folder in its place), or a new key that cannot be
// stored, is an error: an identity is never replaced because it merely could not be read.
Result<StoredKey> load_key_file(const std::filesystem::path& path);

// The host's key from `host.key` in the data folder (`load_key_file`).
Result<SigningKey> host_key();

// The exact bytes a host signs for the server's challenge: "tav-register-v1" 0 nonce 0 id.
Bytes register_text(std::string_view nonce, std::string_view id);
// The exact bytes an operator signs for the server's challenge: "tav-connect-v1" 0 nonce 0 host_id.
Bytes connect_text(std::string_view nonce, std::string_view host_id);

using Digest = std::array<uint8_t, 32>;
// SHA-256 of "tav-bind-v1" 0 sid 0 first 0 second, with the operator's DTLS fingerprint first and
// the host's second on both sides. Fails when a fingerprint is empty (not known yet): a binding
// without both fingerprints ties nothing to the connection.
Result<Digest> binding(std::string_view sid, std::span<const uint8_t> first, std::span<const uint8_t> second);

}  // namespace tav_engine::identity
