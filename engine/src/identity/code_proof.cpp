/*
 * Proves that both sides know the same code by a key exchange over ristretto255, using libsodium.
 * start hashes the code, host_id and nonce into a generator point and sends a random multiple of
 * it. finish multiplies the peer's share by the secret scalar and hashes the result with sid and
 * both shares into key_. Only sides with the same inputs reach the same key. mac and check then
 * exchange HMAC tags labelled by role. finish must come before mac and check; before it, mac
 * returns zeros and check fails.
 */
#include "tav_engine/identity/code_proof.h"

#include <sodium.h>

#include <string>

namespace tav_engine::identity {
namespace {

constexpr std::string_view kDsi = "CPaceRistretto255";
constexpr std::string_view kIskDsi = "CPaceRistretto255_ISK";

// Length-prefixed fields, so no two different inputs hash alike.
void absorb(crypto_hash_sha512_state& st, std::span<const uint8_t> field) {
  uint8_t len[8];
  uint64_t n = field.size();
  // Writes the length as 8 little-endian bytes; for example, a 3-byte field is prefixed with 03 00
  // 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) len[i] = uint8_t(n >> (8 * i));
  crypto_hash_sha512_update(&st, len, sizeof len);
  crypto_hash_sha512_update(&st, field.data(), field.size());
}

void absorb(crypto_hash_sha512_state& st, std::string_view field) {
  absorb(st, std::span(reinterpret_cast<const uint8_t*>(field.data()), field.size()));
}

bool sodium_ready() {
  // sodium_init runs once, on first use, and later calls reuse its outcome.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

Result<CodeProof> CodeProof::start(Role role, std::string_view code, std::string_view host_id,
                                   std::string_view nonce) {
  if (!sodium_ready()) return fail("не удалось запустить libsodium");
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  absorb(st, kDsi);
  absorb(st, code);
  absorb(st, host_id);
  absorb(st, nonce);
  std::array<uint8_t, 64> hash{};
  crypto_hash_sha512_final(&st, hash.data());
  std::array<uint8_t, 32> generator{};
  // Both sides get the same point only from the same code, host_id and nonce.
  crypto_core_ristretto255_from_hash(generator.data(), hash.data());
  sodium_memzero(hash.data(), hash.size());

  CodeProof p;
  p.role_ = role;
  // A random scalar is never zero, and the generator of a hash is never the identity in
  // practice; the loop covers the impossible case instead of sending a share that gives it away.
  for (;;) {
    crypto_core_ristretto255_scalar_random(p.scalar_.data());
    if (crypto_scalarmult_ristretto255(p.share_.data(), p.scalar_.data(), generator.data()) == 0) break;
  }
  sodium_memzero(generator.data(), generator.size());
  return p;
}

// Copies the state and wipes the source's secrets. Clearing the source's finished_ makes the
// source's mac return zeros and its check fail.
CodeProof::CodeProof(CodeProof&& o) noexcept
    : role_(o.role_), scalar_(o.scalar_), share_(o.share_), key_(o.key_), finished_(o.finished_) {
  sodium_memzero(o.scalar_.data(), o.scalar_.size());
  sodium_memzero(o.key_.data(), o.key_.size());
  o.finished_ = false;
}

CodeProof& CodeProof::operator=(CodeProof&& o) noexcept {
  if (this != &o) {
    role_ = o.role_;
    scalar_ = o.scalar_;
    share_ = o.share_;
    key_ = o.key_;
    finished_ = o.finished_;
    sodium_memzero(o.scalar_.data(), o.scalar_.size());
    sodium_memzero(o.key_.data(), o.key_.size());
    o.finished_ = false;
  }
  return *this;
}

CodeProof::~CodeProof() {
  sodium_memzero(scalar_.data(), scalar_.size());
  sodium_memzero(key_.data(), key_.size());
}

Result<void> CodeProof::finish(std::span<const uint8_t> peer_share, std::string_view sid) {
  // scalar_ is wiped after the first finish, so a second call could not compute anything
  // meaningful.
  if (finished_) return fail("доля уже принята");
  if (peer_share.size() != 32 || crypto_core_ristretto255_is_valid_point(peer_share.data()) != 1)
    return fail("неверная доля");
  std::array<uint8_t, 32> shared{};
  // libsodium refuses a product that is the identity point, which is treated like an invalid
  // share.
  if (crypto_scalarmult_ristretto255(shared.data(), scalar_.data(), peer_share.data()) != 0)
    return fail("неверная доля");
  // The operator's share comes first whichever side computes.
  const std::span<const uint8_t> mine(share_), theirs(peer_share);
  const auto first = role_ == Role::Operator ? mine : theirs;
  const auto second = role_ == Role::Operator ? theirs : mine;
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  absorb(st, kIskDsi);
  absorb(st, sid);
  absorb(st, std::span<const uint8_t>(shared));
  absorb(st, first);
  absorb(st, second);
  // key_ is the 64-byte SHA-512 output; both sides order the shares the same way, so they hash
  // identical input.
  crypto_hash_sha512_final(&st, key_.data());
  sodium_memzero(shared.data(), shared.size());
  // The scalar is no longer needed once the key exists, so it is wiped here.
  sodium_memzero(scalar_.data(), scalar_.size());
  finished_ = true;
  return {};
}

CodeProof::Mac CodeProof::mac_of(Role role) const {
  Mac out{};
  // The one-byte label keeps the two directions' tags apart, so a side's own tag replayed back
  // does not pass check.
  const uint8_t label = role == Role::Operator ? 'o' : 'h';
  crypto_auth_hmacsha512256_state st;
  crypto_auth_hmacsha512256_init(&st, key_.data(), key_.size());
  crypto_auth_hmacsha512256_update(&st, &label, 1);
  crypto_auth_hmacsha512256_final(&st, out.data());
  return out;
}

CodeProof::Mac CodeProof::mac() const {
  return finished_ ? mac_of(role_) : Mac{};
}

bool CodeProof::check(std::span<const uint8_t> peer_mac) const {
  if (!finished_ || peer_mac.size() != 32) return false;
  // Expects the tag made with the other role's label.
  const Mac want = mac_of(role_ == Role::Operator ? Role::Host : Role::Operator);
  // crypto_verify_32 compares in constant time.
  return crypto_verify_32(want.data(), peer_mac.data()) == 0;
}

}  // namespace tav_engine::identity
