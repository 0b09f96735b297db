/*
 * Handles Ed25519 identity keys through OpenSSL. A 32-byte seed is stored as base64 in a private
 * file, the public key is derived from it, and messages are signed and checked as base64
 * signatures. Challenge texts are tagged by purpose, and a SHA-256 binding joins a session id to
 * two byte strings. load_key_file keeps a readable valid key, sets a damaged file aside and writes
 * a fresh key in its place, and refuses to replace a key it merely could not read.
 */
#include "tav_engine/identity/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <memory>

#include "file_io.h"
#include "point.h"
#include "tav_engine/common/base64.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/random.h"
#include "tav_engine/service/data.h"

namespace tav_engine::identity {
namespace {

// Deleters, so the unique_ptr aliases below free OpenSSL objects on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Ed25519 takes no digest of its own; OpenSSL wants a readable pointer even for an empty message.
const uint8_t* msg_ptr(std::span<const uint8_t> msg) {
  static const uint8_t kNone = 0;
  return msg.empty() ? &kNone : msg.data();
}

// Accepts only base64 that decodes, after trimming, to exactly 32 bytes.
Result<Bytes> decode_32(std::string_view text) {
  auto bytes = common::b64_decode_trimmed(text);
  if (!bytes) return fail("ключ — не base64");
  if (bytes->size() != 32) return fail("ключ — не 32 байта");
  return std::move(*bytes);
}

void append(Bytes& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

// Joins the fields with zero bytes: "tav-connect-v1", "n1", "h" give "tav-connect-v1\0n1\0h".
Bytes challenge_text(std::string_view tag, std::string_view nonce, std::string_view id) {
  Bytes out;
  append(out, tag);
  out.push_back(0);
  append(out, nonce);
  out.push_back(0);
  append(out, id);
  return out;
}

}  // namespace

std::string PublicKey::b64() const {
  return common::b64_encode(bytes);
}

// Keeps the seed and derives the public key from it through OpenSSL.
SigningKey SigningKey::from_seed(std::span<const uint8_t, 32> seed) {
  SigningKey k;
  std::copy(seed.begin(), seed.end(), k.seed_.begin());
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  size_t len = k.public_.bytes.size();
  if (pkey) EVP_PKEY_get_raw_public_key(pkey.get(), k.public_.bytes.data(), &len);
  return k;
}

SigningKey::~SigningKey() {
  OPENSSL_cleanse(seed_.data(), seed_.size());
}

// Builds a key from a fresh random seed and wipes the local copy afterwards.
SigningKey new_key() {
  std::array<uint8_t, 32> seed;
  common::random_fill(seed);
  SigningKey k = SigningKey::from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return k;
}

Result<SigningKey> secret_from_b64(std::string_view text) {
  auto bytes = decode_32(text);
  if (!bytes) return fail(bytes.error());
  // The decoded seed is wiped as soon as the key holds its own copy.
  SigningKey k = SigningKey::from_seed(std::span<const uint8_t, 32>(bytes->data(), 32));
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return k;
}

Result<PublicKey> public_from_b64(std::string_view text) {
  auto bytes = decode_32(text);
  if (!bytes) return fail(bytes.error());
  PublicKey k;
  std::copy(bytes->begin(), bytes->end(), k.bytes.begin());
  // Beyond its length, the key must also pass detail::is_curve_point.
  if (!detail::is_curve_point(k.bytes)) return fail("неверный ключ");
  return k;
}

// Builds a fresh OpenSSL key from the seed on each call. On any failure it returns an empty text
// instead of a signature.
std::string sig_b64(const SigningKey& key, std::span<const uint8_t> msg) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed().data(), 32));
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<uint8_t, 64> sig{};
  size_t len = sig.size();
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, msg_ptr(msg), msg.size()) != 1 || len != sig.size())
    return {};  // only when memory runs out; an empty text never verifies
  return common::b64_encode(sig);
}

bool verify_b64(const PublicKey& key, std::span<const uint8_t> msg, std::string_view sig) {
  auto bytes = common::b64_decode_trimmed(sig);
  // A signature must decode to exactly 64 bytes before OpenSSL sees it.
  if (!bytes || bytes->size() != 64) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), bytes->data(), bytes->size(), msg_ptr(msg), msg.size()) == 1;
}

Result<StoredKey> load_key_file(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  std::optional<std::filesystem::path> set_aside;
  if (auto text = detail::read_whole(path)) {
    auto k = secret_from_b64(*text);
    // The base64 text holds the secret seed, so it is wiped whether or not it parsed.
    OPENSSL_cleanse(text->data(), text->size());
    if (k) return StoredKey{std::move(*k), std::nullopt};
    // The damaged file is moved aside before the new key is written, so its content is kept under
    // another name instead of being overwritten.
    auto aside = detail::move_aside(path);
    if (!aside) return fail(aside.error());
    common::diagf("{} повреждён ({}), отложен как {}; создан новый ключ", path.string(), k.error(),
                  aside->string());
    set_aside = std::move(*aside);
  } else if (text.error() != ENOENT) {
    // Replacing a key that merely could not be read would change this identity for good.
    return fail("не удалось прочитать " + path.string() + ": " + detail::sys_text(text.error()));
  }
  SigningKey k = new_key();
  // The folder is made private first, because the file holds the secret seed.
  if (auto r = detail::make_private_dir(path.parent_path()); !r) return fail(r.error());
  std::string text_out = common::b64_encode(k.seed());
  // Written with mode 0600 by temporary file and rename, so a crash never leaves a half-written
  // key.
  auto saved = detail::write_atomic(path, text_out, 0600);
  OPENSSL_cleanse(text_out.data(), text_out.size());
  if (!saved) return fail(saved.error());
  // set_aside tells the caller where the damaged file went, or nothing when no file was set aside.
  return StoredKey{std::move(k), std::move(set_aside)};
}

// The host's identity lives in host.key inside the service's data folder, created on first use.
Result<SigningKey> host_key() {
  auto stored = load_key_file(service::data_dir() / "host.key");
  if (!stored) return fail(stored.error());
  return std::move(stored->key);
}

Bytes register_text(std::string_view nonce, std::string_view id) {
  return challenge_text("tav-register-v1", nonce, id);
}

Bytes connect_text(std::string_view nonce, std::string_view host_id) {
  return challenge_text("tav-connect-v1", nonce, host_id);
}

Result<Digest> binding(std::string_view sid, std::span<const uint8_t> first,
                       std::span<const uint8_t> second) {
  // An empty input here means a fingerprint is unknown, so no binding is made.
  if (first.empty() || second.empty()) return fail("отпечаток сертификата соединения неизвестен");
  Bytes input;
  append(input, "tav-bind-v1");
  input.push_back(0);
  append(input, sid);
  input.push_back(0);
  input.insert(input.end(), first.begin(), first.end());
  input.push_back(0);
  input.insert(input.end(), second.begin(), second.end());
  Digest out{};
  unsigned len = 0;
  // The digest is accepted only when OpenSSL reports the full 32 bytes.
  if (EVP_Digest(input.data(), input.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size())
    return fail("SHA-256 недоступен");
  return out;
}

}  // namespace tav_engine::identity
