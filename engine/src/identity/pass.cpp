#include "tav_engine/identity/pass.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>

#include "file_io.h"
#include "master_key.h"
#include "tav_engine/common/base64.h"
#include "tav_engine/common/json.h"
#include "tav_engine/common/text.h"
#include "tav_engine/service/data.h"

namespace tav_engine::identity {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDamaged = "пропуск повреждён";

std::string_view trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// The body of the Base64 text before the first "."; any fault is "пропуск повреждён".
Result<CertBody> read_body(std::string_view body_b64) {
  auto bytes = common::b64_decode(body_b64);
  if (!bytes) return fail(std::string(kDamaged));
  auto json = common::json_parse(as_text(*bytes));
  if (!json || !json->is_object()) return fail(std::string(kDamaged));
  auto v = common::req<uint32_t>(*json, "v");
  auto name = common::req<std::string>(*json, "name");
  auto key = common::req<std::string>(*json, "key");
  auto exp = common::req<uint64_t>(*json, "exp");
  auto serial = common::req<std::string>(*json, "serial");
  if (!v || !name || !key || !exp || !serial) return fail(std::string(kDamaged));
  return CertBody{*v, std::move(*name), std::move(*key), *exp, std::move(*serial)};
}

uint64_t unix_now() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : static_cast<uint64_t>(secs.count());
}

// A pass file is read as UTF-8 text; anything else counts as unreadable.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = detail::read_whole(path);
  if (!text || !common::valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The warning for a secret key file that others than its owner may read; empty when it is private.
std::string readable_by_others(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return {};
  return fmt::format("Ключ оператора доступен не только владельцу (права {:03o}) — выполните chmod 600 {}",
                     st.st_mode & 0777, file.string());
}

}  // namespace

Result<Certificate> Certificate::verify(std::string_view text, const PublicKey& master, uint64_t now) {
  const std::string_view pass = trim(text);
  const size_t dot = pass.find('.');
  if (dot == std::string_view::npos) return fail(std::string(kDamaged));
  const std::string_view body_b64 = pass.substr(0, dot);
  // The signature covers the Base64 text of the body, so it is checked before the body is read.
  if (!verify_b64(master, as_bytes(body_b64), pass.substr(dot + 1)))
    return fail("пропуск подписан не главным ключом проекта");
  auto body = read_body(body_b64);
  if (!body) return fail(body.error());
  if (body->v != 1) return fail("неизвестная версия пропуска");
  if (body->exp <= now) return fail(fmt::format("срок пропуска «{}» истёк", body->name));
  auto key = public_from_b64(body->key);
  if (!key) return fail(key.error());
  return Certificate{std::move(body->name), std::move(body->serial), std::string(pass), *key, body->exp};
}

PassSource PassSource::product() {
  PassSource s{std::string(detail::master_key_text()), {service::data_dir()}};
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) s.folders.push_back(exe.parent_path());
  return s;
}

Result<Operator> Operator::load(const PassSource& source) {
  auto master = public_from_b64(source.master_b64);
  if (!master) return fail("в программе нет главного ключа проекта");
  for (const auto& folder : source.folders) {
    auto cert_text = read_text(folder / "operator.cert");
    auto key_text = read_text(folder / "operator.key");
    if (!cert_text || !key_text) continue;
    // This folder holds the pair, so it decides; later folders are not consulted.
    auto cert = Certificate::verify(*cert_text, *master, unix_now());
    if (!cert) return fail(cert.error());
    auto key = secret_from_b64(*key_text);
    if (!key) return fail(key.error());
    if (key->public_key() != cert->key) return fail("ключ оператора не подходит к пропуску");
    return Operator{std::move(*cert), std::move(*key), readable_by_others(folder / "operator.key")};
  }
  return fail("нет пропуска оператора");
}

Result<Operator> Operator::open() {
  const auto dir = service::data_dir();
  const auto path = dir / "operator-open.key";
  auto open_with = [](SigningKey key) {
    Certificate cert{{}, {}, {}, key.public_key(), std::numeric_limits<uint64_t>::max()};
    return Operator{std::move(cert), std::move(key)};
  };
  auto stored = load_key_file(path);
  if (!stored) return fail(stored.error());
  return open_with(std::move(stored->key));
}

Result<Operator> Operator::load_any(const PassSource& source, std::string* why_open) {
  if (why_open) why_open->clear();
  auto signed_op = load(source);
  if (signed_op) return signed_op;
  if (pass_required()) return fail(signed_op.error());
  if (why_open) *why_open = signed_op.error();
  return open();
}

Result<Operator> Operator::load_unchecked(const fs::path& folder) {
  auto cert_text = detail::read_whole(folder / "operator.cert");
  if (!cert_text) return fail(detail::sys_text(cert_text.error()));
  auto key_text = detail::read_whole(folder / "operator.key");
  if (!key_text) return fail(detail::sys_text(key_text.error()));
  auto key = secret_from_b64(*key_text);
  if (!key) return fail(key.error());
  const std::string_view pass = trim(*cert_text);
  const size_t dot = pass.find('.');
  if (dot == std::string_view::npos) return fail(std::string(kDamaged));
  auto body = read_body(pass.substr(0, dot));
  if (!body) return fail(body.error());
  auto pub = public_from_b64(body->key);
  if (!pub) return fail(pub.error());
  Certificate cert{std::move(body->name), std::move(body->serial), std::string(pass), *pub, body->exp};
  return Operator{std::move(cert), std::move(*key)};
}

Result<PublicKey> master_key() {
  auto key = public_from_b64(detail::master_key_text());
  if (!key) return fail("в программе нет главного ключа проекта");
  return key;
}

bool pass_required() {
  return common::env_text("TAV_REQUIRE_PASS") == std::optional<std::string>("1");
}

}  // namespace tav_engine::identity
