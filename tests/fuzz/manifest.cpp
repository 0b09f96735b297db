// The update site's manifest and its detached signature, as the update check reads them. The first
// byte picks who signs: the publisher (the harness signs the manifest with the key the check trusts,
// so the reader behind the signature is reached) or the input itself (the first chunk is the
// signature text). A signature that was not made with the key is never accepted, and an accepted
// manifest names only builds that stay inside the update folder.
#include <cstdlib>

#include "input.h"
#include "tav_engine/update/manifest.h"

namespace identity = tav_engine::identity;
namespace update = tav_engine::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto publisher = [] {
    std::array<uint8_t, 32> seed{};
    seed.fill(5);
    return identity::SigningKey::from_seed(seed);
  }();
  tav_fuzz::Input in(data, size);
  const bool signed_by_publisher = in.byte() & 1;
  std::string signature;
  if (!signed_by_publisher) signature = tav_fuzz::text(in.chunk());
  const auto manifest = tav_fuzz::text(in.rest());
  if (signed_by_publisher) {
    const std::string msg = update::signed_message(manifest);
    signature = identity::sig_b64(publisher, {reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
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
