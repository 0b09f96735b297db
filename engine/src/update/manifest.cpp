/*
 * Checks and reads the signed update manifest. The base64 signature, trimmed of Unicode white
 * space, must be a valid Ed25519 signature over kSignedLabel followed by the manifest's exact
 * bytes. Only then is the JSON parsed into a Manifest whose files map platform names to FileEntry
 * values, and each file name must pass valid_file_name. is_newer compares dotted version strings
 * number by number.
 */
#include "tav_engine/update/manifest.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "plain_text.h"
#include "tav_engine/common/base64.h"
#include "tav_engine/common/json.h"

namespace tav_engine::update {
namespace {

using common::Json;

// The length of a Unicode white-space character encoded at the start (or, with `back`, the end)
// of `s`, or 0.
size_t white_space_at(std::string_view s, bool back) {
  // Each entry is the whole UTF-8 encoding of one character, so a byte prefix or suffix match
  // finds the character without decoding.
  static constexpr std::string_view kSpaces[] = {
      "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (auto w : kSpaces)
    if (back ? s.ends_with(w) : s.starts_with(w)) return w.size();
  return 0;
}

// Repeats until no listed character remains at either end: a signature ending in \r\n loses \n
// first, then \r.
std::string_view trim_unicode(std::string_view s) {
  while (size_t n = white_space_at(s, false)) s.remove_prefix(n);
  while (size_t n = white_space_at(s, true)) s.remove_suffix(n);
  return s;
}

// Any OpenSSL failure, such as a key it cannot load, returns false just like a wrong signature.
// The null digest is what Ed25519's one-shot verification takes, and both objects are freed on
// every return.
bool ed25519_ok(const identity::PublicKey& key, std::span<const uint8_t> sig, std::string_view msg) {
  struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()));
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const uint8_t*>(msg.data()),
                          msg.size()) == 1;
}

// A missing optional field reads as empty text, but a present field of another type fails even
// when the field is optional.
Result<std::string> text_member(const Json& obj, std::string_view key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return fail("нет поля " + std::string(key));
    return std::string();
  }
  if (!it->is_string()) return fail("поле " + std::string(key) + " неверного типа, ожидался текст");
  return it->get<std::string>();
}

Result<FileEntry> read_entry(const std::string& platform, const Json& v) {
  if (!v.is_object()) return fail("files." + platform + ": ожидалась struct FileEntry");
  FileEntry e;
  auto name = text_member(v, "name", true);
  if (!name) return fail("files." + platform + ": " + name.error());
  e.name = std::move(*name);
  auto size = v.find("size");
  if (size == v.end()) return fail("files." + platform + ": нет поля size");
  // Negative or fractional sizes fail here rather than being converted to uint64_t.
  if (!size->is_number_unsigned())
    return fail("files." + platform + ": поле size неверного типа, ожидалось целое без знака");
  e.size = size->get<uint64_t>();
  auto sha = text_member(v, "sha256", true);
  if (!sha) return fail("files." + platform + ": " + sha.error());
  e.sha256 = std::move(*sha);
  return e;
}

Result<Manifest> read_manifest(std::string_view bytes) {
  auto doc = common::json_parse(bytes);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("ожидалась struct Manifest");
  Manifest m;
  auto version = text_member(*doc, "version", true);
  if (!version) return fail(version.error());
  m.version = std::move(*version);
  auto notes = text_member(*doc, "notes", false);
  if (!notes) return fail(notes.error());
  m.notes = std::move(*notes);
  auto files = doc->find("files");
  if (files == doc->end()) return fail("нет поля files");
  if (!files->is_object()) return fail("поле files неверного типа, ожидался объект");
  // One bad entry fails the whole manifest.
  for (const auto& [platform, value] : files->items()) {
    auto entry = read_entry(platform, value);
    if (!entry) return fail(entry.error());
    m.files.emplace(platform, std::move(*entry));
  }
  return m;
}

// Splits on dots and reads each part in decimal: "1.10.2" gives {1, 10, 2}. A part that
// read_decimal refuses makes the whole version unreadable.
std::optional<std::vector<uint64_t>> version_parts(std::string_view s) {
  std::vector<uint64_t> parts;
  while (true) {
    size_t dot = s.find('.');
    auto part = read_decimal(s.substr(0, dot));
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string signed_message(std::string_view manifest) {
  std::string msg(kSignedLabel);
  msg += manifest;
  return msg;
}

Result<Manifest> verify(std::string_view manifest, std::string_view signature,
                        const identity::PublicKey& key) {
  auto sig = common::b64_decode(trim_unicode(signature));
  // 64 bytes is the size of an Ed25519 signature.
  if (!sig || sig->size() != 64) return fail("подпись не читается");
  if (!ed25519_ok(key, *sig, signed_message(manifest))) return fail("подпись обновления не сходится");
  // Only now, with the bytes known to come from the publisher, is the manifest read.
  auto m = read_manifest(manifest);
  if (!m) return fail("latest.json: " + m.error());
  // fetch uses entry.name as a file name inside the update folder, so every name is checked before
  // the manifest is returned.
  for (const auto& [platform, entry] : m->files)
    if (!valid_file_name(entry.name)) return fail("недопустимое имя файла в latest.json");
  return m;
}

bool valid_file_name(std::string_view name) {
  // Only letters, digits, '-', '.' and '_' are allowed, with no leading dot, so the name has no
  // path separator and cannot be ".", ".." or hidden.
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_newer(std::string_view remote, std::string_view current) {
  auto r = version_parts(remote);
  auto c = version_parts(current);
  // Vectors compare element by element: {1, 10} is newer than {1, 9}, and {1, 2, 0} is newer than
  // {1, 2}, because a longer vector with an equal start is greater. An unreadable version on
  // either side means not newer.
  return r && c && *r > *c;
}

}  // namespace tav_engine::update
