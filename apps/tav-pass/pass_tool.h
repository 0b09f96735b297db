#pragma once
// What tav-pass does: makes the project's master key pair and issues operator passes signed with
// it, in the pass format the program reads (identity/pass.h). Secret keys go only into files
// readable by their owner; nothing here prints or returns a secret.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tav_engine/identity/keys.h"
#include "tav_engine/identity/pass.h"
#include "tav_engine/result.h"

namespace tav_pass {

// The pass text: Base64 of the body's JSON, ".", the master key's signature over that Base64 text.
std::string pass_text(const tav_engine::identity::SigningKey& master,
                      const tav_engine::identity::CertBody& body);

struct Master {
  std::filesystem::path secret_file;  // master.key, readable by its owner only
  std::filesystem::path public_file;  // master.pub
  std::string public_b64;             // the value of the TAV_MASTER_KEY build setting
};
// Makes a new master key pair in `dir` (created when missing, but not its parents). Never replaces
// existing files.
tav_engine::Result<Master> make_master(const std::filesystem::path& dir);

struct IssueRequest {
  std::filesystem::path master_file;  // master.key
  std::string name;
  uint64_t exp = 0;                   // Unix seconds; the pass is valid while now < exp
  std::optional<std::string> serial;  // a random one when not given
  std::filesystem::path out;          // where operator.cert and operator.key go
  uint64_t now = 0;                   // Unix seconds
  // Base64 of the master public key the program is built with, when known: the master file must
  // be its secret half. Without it, the master.pub beside the master file (if any) is the reference.
  std::optional<std::string> expected_master = std::nullopt;
};
struct Issued {
  std::filesystem::path cert_file, key_file;
  std::string serial;
};
// Issues a pass with a new operator key into `out` (created when missing, but not its parents).
// Refuses a master file that is not the master secret key (Result error). Never replaces existing
// files.
tav_engine::Result<Issued> issue(const IssueRequest& request);

// The checks on what goes into a pass.
tav_engine::Result<void> check_name(std::string_view name);
tav_engine::Result<void> check_serial(std::string_view serial);
// Expiry `days` whole days after `now`.
tav_engine::Result<uint64_t> expiry_after_days(std::string_view days, uint64_t now);
// Expiry at the end of the day YYYY-MM-DD (UTC): the pass is valid through that day.
tav_engine::Result<uint64_t> expiry_through_date(std::string_view date);
// "YYYY-MM-DD HH:MM:SS UTC".
std::string utc_text(uint64_t unix_seconds);

}  // namespace tav_pass
