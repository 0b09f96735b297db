// The update site's manifest and its detached signature, as the update check reads them. The first
// byte picks who signs: the publisher (the harness signs the manifest with the key the check trusts,
// so the reader behind the signature is reached) or the input itself (the first chunk is the
// signature text). A signature that was not made with the key is never accepted, and an accepted
// manifest names only builds that stay inside the update folder.
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "input.h"
#include "tav_engine/common/base64.h"
#include "tav_engine/update/manifest.h"

namespace identity = tav_engine::identity;
namespace update = tav_engine::update;

namespace {

// The publisher signs as the program's signing helper does, but with its key made once: the helper
// makes the key anew for every signature, about a tenth of the harness's time. Ed25519
// signatures are deterministic, so the two must agree; that is checked once.
class Publisher {
 public:
  Publisher() {
    std::array<uint8_t, 32> seed{};
    seed.fill(5);
    key_.emplace(identity::SigningKey::from_seed(seed));
    pkey_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    const uint8_t probe[] = {'t', 'a', 'v'};
    if (!pkey_ || !ctx_ || sign(probe) != identity::sig_b64(*key_, probe)) std::abort();
  }
  const identity::PublicKey& public_key() const { return key_->public_key(); }
  std::string sign(std::span<const uint8_t> msg) const {
    std::array<uint8_t, 64> sig{};
    size_t len = sig.size();
    if (EVP_DigestSignInit(ctx_.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
        EVP_DigestSign(ctx_.get(), sig.data(), &len, msg.data(), msg.size()) != 1 || len != sig.size())
      std::abort();
    return tav_engine::common::b64_encode(sig);
  }

 private:
  std::optional<identity::SigningKey> key_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey_{nullptr, EVP_PKEY_free};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Publisher publisher;
  tav_fuzz::Input in(data, size);
  const bool signed_by_publisher = in.byte() & 1;
  std::string signature;
  if (!signed_by_publisher) signature = tav_fuzz::text(in.chunk());
  const auto manifest = tav_fuzz::text(in.rest());
  if (signed_by_publisher) {
    const std::string msg = update::signed_message(manifest);
    signature = publisher.sign({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
  }
  auto m = update::verify(manifest, signature, publisher.public_key());
  if (!m) return 0;
  if (!signed_by_publisher) std::abort();
  for (const auto& [platform, entry] : m->files)
    if (!update::valid_file_name(entry.name) || entry.name.starts_with('.') ||
        entry.name.find('/') != std::string::npos)
      std::abort();
  // Versions: never newer than themselves, and of two never both newer than the other.
  if (update::is_newer(m->version, m->version)) std::abort();
  for (const auto& [platform, entry] : m->files)
    if (update::is_newer(m->version, entry.name) && update::is_newer(entry.name, m->version)) std::abort();
  return 0;
}
