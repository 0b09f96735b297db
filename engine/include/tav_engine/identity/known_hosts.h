#pragma once
// Trust on first use: the public key of every host an operator has reached is pinned in
// `known_hosts.json` in the data folder (an object from host ID to the key's Base64 text). Hosts
// that proved they know the access code before the pairing are marked in the member "proved" (an
// object from host ID to the pinned key that proved it), a name no host ID takes: older programs
// read the pins as before and keep the member as it is when they add a pin.
#include <filesystem>
#include <optional>
#include <string_view>

#include "tav_engine/identity/keys.h"
#include "tav_engine/result.h"

namespace tav_engine::identity {

// The refusal when a host shows another key than the pinned one.
inline constexpr std::string_view kHostKeyChanged =
    "Внимание: ключ этого компьютера изменился. Возможно, это не тот компьютер — подключение остановлено";

// true: first sight, the key is pinned now. false: the pinned key is this one.
// Errors: kHostKeyChanged (the file is left alone), or a text saying that the file could not be
// read or the new pin could not be stored. Entries of other hosts are never dropped; a file that
// is not a JSON object is moved aside (`known_hosts.json.damaged-<time>`) before it is replaced.
// `proved`: this host proved the code in this pairing; the pin is marked so.
Result<bool> check_known_host(std::string_view id, const PublicKey& key, bool proved = false);

// Whether the key pinned under `id` is marked as one that proved the code: a pairing with that
// host without its proof is then refused. False for an unknown host, a mark of another key and a
// file that cannot be read (nothing is moved or written here).
bool proved_before(std::string_view id);

// Moves a `known_hosts.json` that is not a JSON object aside; returns where it went, or nothing
// when the file is sound or missing. Errors: the file cannot be read or moved.
Result<std::optional<std::filesystem::path>> set_aside_damaged_pins();

}  // namespace tav_engine::identity
