#pragma once
// The update site's manifest "latest.json", its detached signature and version texts.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "tav_engine/identity/keys.h"
#include "tav_engine/result.h"

namespace tav_engine::update {

// The member of the manifest's `files` that holds the build for this system; the build is the
// program's executable.
inline constexpr std::string_view kPlatform = "linux-x86_64";

// The line put before the manifest's bytes in the signed message (13 characters and a line feed).
inline constexpr std::string_view kSignedLabel = "tav-update-v1\n";

// Manifests and their signatures are at most this long.
inline constexpr uint64_t kSmallFileMax = 65'536;

// One build offered by the site.
struct FileEntry {
  std::string name;    // file name on the site and in the local update folder
  uint64_t size = 0;   // exact length in bytes
  std::string sha256;  // 64 lower-case hexadecimal digits
};

struct Manifest {
  std::string version;
  std::string notes;                       // empty when absent
  std::map<std::string, FileEntry> files;  // platform key -> build
};

// The message that the site signs: kSignedLabel followed by the manifest's bytes as received.
std::string signed_message(std::string_view manifest);

// Checks the signature first, then reads the manifest strictly (no repeated keys, exact types) and
// checks every build's file name. Errors: "подпись не читается", "подпись обновления не сходится",
// "latest.json: " + the reader's description, "недопустимое имя файла в latest.json".
Result<Manifest> verify(std::string_view manifest, std::string_view signature,
                        const identity::PublicKey& key);

// A name that stays inside the update folder: not empty, no leading ".", only ASCII letters,
// digits, "-", "." and "_".
bool valid_file_name(std::string_view name);

// True when `remote` is newer than `current`: both dotted unsigned 64-bit numbers, compared part by
// part, a longer list newer than its own beginning. An unreadable text is never newer.
bool is_newer(std::string_view remote, std::string_view current);

}  // namespace tav_engine::update
