#pragma once
// Operator identities: a pass signed with the project's master key binding an operator's name to
// its public key (`operator.cert` with `operator.key`), or the open operator key that the program
// makes for itself (`operator-open.key`). The program only reads passes, it never writes them.
//
// Pass text: Base64(JSON body) "." Base64(Ed25519 signature of the master key over the Base64 body
// text).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tav_engine/identity/keys.h"
#include "tav_engine/result.h"

namespace tav_engine::identity {

// The pass body as it is signed.
struct CertBody {
  uint32_t v = 0;  // format version, only 1 is accepted
  std::string name;
  std::string key;   // Base64 of the operator's public key
  uint64_t exp = 0;  // valid while now < exp (Unix seconds)
  std::string serial;
};

struct Certificate {
  std::string name;    // empty for the open key
  std::string serial;  // empty for the open key
  std::string text;    // the trimmed pass text, sent on unchanged; empty for the open key
  PublicKey key;
  uint64_t exp = 0;  // UINT64_MAX for the open key

  // Checks a pass text against the master key at `now` (Unix seconds).
  static Result<Certificate> verify(std::string_view text, const PublicKey& master, uint64_t now);
};

// Where signed passes come from: the master key (Base64) they must be signed with and the folders
// searched in order; the first folder holding both files decides.
struct PassSource {
  std::string master_b64;
  std::vector<std::filesystem::path> folders;

  // The built-in master key; the data folder, then the folder of the running executable.
  static PassSource product();
};

struct Operator {
  Certificate cert;
  SigningKey key;
  // A signed identity whose operator.key others may read: the sentence that says so and how to
  // mend it. Empty otherwise. The key is used all the same.
  std::string warning = {};

  // The signed identity.
  static Result<Operator> load(const PassSource& source = PassSource::product());
  // The open identity from `operator-open.key` in the data folder, made and stored (readable by
  // the owner only) when the file is missing or damaged. Fails only when the file exists but
  // cannot be read, or a new key cannot be stored.
  static Result<Operator> open();
  // `load`, else, unless a pass is required, `open`. `why_open`, when given, receives the error of
  // `load` when the open identity is returned (and is emptied otherwise).
  static Result<Operator> load_any(const PassSource& source = PassSource::product(),
                                   std::string* why_open = nullptr);
  // Reads the pass pair in `folder` without checking signature, version, expiry or key match.
  static Result<Operator> load_unchecked(const std::filesystem::path& folder);
};

// The built-in master key. Error: "в программе нет главного ключа проекта".
Result<PublicKey> master_key();
// True exactly when TAV_REQUIRE_PASS is "1".
bool pass_required();

}  // namespace tav_engine::identity
