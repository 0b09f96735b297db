#include "pass_tool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "tav_engine/common/base64.h"
#include "tav_engine/common/json.h"
#include "tav_engine/common/random.h"
#include "tav_engine/common/sys_error.h"
#include "tav_engine/common/text.h"

namespace tav_pass {
namespace fs = std::filesystem;
using tav_engine::fail;
using tav_engine::Result;
using tav_engine::identity::SigningKey;

namespace {

// A secret text that is wiped when it goes.
struct SecretText {
  std::string text;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

using tav_engine::common::sys_text;

// A file descriptor closed when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Creates `path` with `data` and `mode`, all or nothing: the text goes into a temporary file beside
// it, which is then linked under the final name. The link fails when the name exists, so an
// existing file (a key that passes were issued with) is never replaced.
Result<void> write_new(const fs::path& path, std::string_view data, mode_t mode) {
  std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd f{::mkstemp(tmp.data())};  // created readable by its owner only
  if (f.fd < 0)
    return fail(
        fmt::format("не удалось создать файл в {}: {}", path.parent_path().string(), sys_text(errno)));
  auto give_up = [&](const std::string& what, int err) {
    ::unlink(tmp.c_str());
    return fail(fmt::format("{} {}: {}", what, path.string(), sys_text(err)));
  };
  if (::fchmod(f.fd, mode) != 0) return give_up("не удалось задать права", errno);
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(f.fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return give_up("не удалось записать", n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (::fsync(f.fd) != 0) return give_up("не удалось записать", errno);
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    if (err == EEXIST) return fail(fmt::format("файл {} уже есть — он не будет заменён", path.string()));
    return fail(fmt::format("не удалось записать {}: {}", path.string(), sys_text(err)));
  }
  ::unlink(tmp.c_str());
  Fd dir{::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);
  return {};
}

// The folder for new files; one made here is accessible by its owner only. Only the folder itself
// is made: a mistyped path fails instead of growing a tree of folders for secret keys.
Result<void> make_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (!fs::create_directory(dir, ec) && ec)
    return fail(fmt::format("не удалось создать папку {}: {}", dir.string(), ec.message()));
  fs::permissions(dir, fs::perms::owner_all, ec);
  return {};
}

Result<void> none_exists(std::initializer_list<fs::path> paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec)))
      return fail(fmt::format("файл {} уже есть — он не будет заменён", p.string()));
  }
  return {};
}

// Without white space at both ends, as key files are read.
std::string_view trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The text of a public key file, trimmed; nothing when there is no such file.
std::optional<std::string> public_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return std::string(trim(text));
}

// The master secret key from its file. It must be private to its owner like any secret key, and
// it must be the secret half of the project's master key: of `expected` (the master key this tool
// was built with) when known, else of the master.pub beside the file when there is one. A public
// key file read as a secret would sign passes that no host accepts.
Result<SigningKey> read_master(const fs::path& file, const std::optional<std::string>& expected) {
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0)
    return fail(fmt::format("не удалось открыть главный ключ {}: {}", file.string(), sys_text(errno)));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0)
    return fail(fmt::format("не удалось прочитать главный ключ {}: {}", file.string(), sys_text(errno)));
  SecretText text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fail(fmt::format("не удалось прочитать главный ключ {}: {}", file.string(), sys_text(errno)));
    if (n == 0) break;
    text.text.append(buf, static_cast<size_t>(n));
    if (text.text.size() > 4096) break;  // a key file is 44 characters
  }
  OPENSSL_cleanse(buf, sizeof buf);
  const std::string_view trimmed = trim(text.text);

  // Where the public half is known, a file holding that public half is the wrong file of the pair.
  std::optional<std::string> reference = expected;
  std::string reference_name = "главным ключом, с которым собрана эта программа";
  const fs::path beside = file.parent_path() / "master.pub";
  if (!reference) {
    reference = public_text(beside);
    reference_name = beside.string();
  }
  const auto beside_text = public_text(beside);
  if ((reference && trimmed == *reference) || (beside_text && trimmed == *beside_text))
    return fail(
        fmt::format("{} — открытый главный ключ (master.pub); пропуск подписывают секретным "
                    "главным ключом из той же пары (master.key)",
                    file.string()));

  if ((st.st_mode & 077) != 0)
    return fail(
        fmt::format("главный ключ {} доступен не только владельцу (права {:03o}) — выполните chmod 600 {}",
                    file.string(), st.st_mode & 0777, file.string()));
  auto key = tav_engine::identity::secret_from_b64(text.text);
  if (!key) return fail(fmt::format("{} — не главный ключ: {}", file.string(), key.error()));
  if (reference && key->public_key().b64() != *reference)
    return fail(
        fmt::format("{} — не главный ключ проекта: он не из одной пары с {} ({}); хосты не "
                    "приняли бы подписанный им пропуск",
                    file.string(), reference_name, *reference));
  return std::move(*key);
}

// Code points of valid UTF-8 text.
size_t code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string random_serial() {
  uint8_t raw[8];
  tav_engine::common::random_fill(raw);
  std::string s;
  for (uint8_t b : raw) s += fmt::format("{:02x}", b);
  return s;
}

}  // namespace

std::string pass_text(const SigningKey& master, const tav_engine::identity::CertBody& body) {
  const tav_engine::common::Json json{
      {"v", body.v}, {"name", body.name}, {"key", body.key}, {"exp", body.exp}, {"serial", body.serial}};
  const std::string body_b64 =
      tav_engine::common::b64_encode(tav_engine::as_bytes(tav_engine::common::json_dump(json)));
  return body_b64 + "." + tav_engine::identity::sig_b64(master, tav_engine::as_bytes(body_b64));
}

Result<Master> make_master(const fs::path& dir) {
  Master m{dir / "master.key", dir / "master.pub", {}};
  if (auto r = make_dir(dir); !r) return fail(r.error());
  if (auto r = none_exists({m.secret_file, m.public_file}); !r) return fail(r.error());
  const SigningKey key = tav_engine::identity::new_key();
  m.public_b64 = key.public_key().b64();
  SecretText seed{tav_engine::common::b64_encode(key.seed())};
  if (auto r = write_new(m.secret_file, seed.text, 0600); !r) return fail(r.error());
  if (auto r = write_new(m.public_file, m.public_b64 + "\n", 0644); !r) {
    // Without its public half the secret key is of no use to anyone: take it back.
    ::unlink(m.secret_file.c_str());
    return fail(r.error());
  }
  return m;
}

Result<Issued> issue(const IssueRequest& req) {
  if (auto r = check_name(req.name); !r) return fail(r.error());
  const std::string serial = req.serial ? *req.serial : random_serial();
  if (auto r = check_serial(serial); !r) return fail(r.error());
  if (req.exp <= req.now) return fail("срок пропуска уже прошёл");
  auto master = read_master(req.master_file, req.expected_master);
  if (!master) return fail(master.error());
  Issued out{req.out / "operator.cert", req.out / "operator.key", serial};
  if (auto r = make_dir(req.out); !r) return fail(r.error());
  if (auto r = none_exists({out.cert_file, out.key_file}); !r) return fail(r.error());

  const SigningKey op = tav_engine::identity::new_key();
  const tav_engine::identity::CertBody body{1, req.name, op.public_key().b64(), req.exp, serial};
  const std::string cert = pass_text(*master, body);
  SecretText seed{tav_engine::common::b64_encode(op.seed())};
  if (auto r = write_new(out.key_file, seed.text, 0600); !r) return fail(r.error());
  if (auto r = write_new(out.cert_file, cert + "\n", 0644); !r) {
    ::unlink(out.key_file.c_str());
    return fail(r.error());
  }
  return out;
}

Result<void> check_name(std::string_view name) {
  if (name.empty()) return fail("имя оператора пусто");
  if (!tav_engine::common::valid_utf8(name)) return fail("имя оператора — не текст UTF-8");
  // The host shows the name to its user as it stands: no control characters, at most 80 characters.
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool c1 = c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return fail("в имени оператора есть управляющие символы");
  }
  if (code_points(name) > 80) return fail("имя оператора длиннее 80 знаков");
  return {};
}

Result<void> check_serial(std::string_view serial) {
  if (serial.empty() || serial.size() > 64) return fail("номер пропуска — от 1 до 64 знаков");
  for (char c : serial)
    if (c < 0x21 || c > 0x7E)
      return fail("номер пропуска — только латинские буквы, цифры и знаки, без пробелов");
  return {};
}

Result<uint64_t> expiry_after_days(std::string_view days, uint64_t now) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(days.data(), days.data() + days.size(), n);
  if (ec != std::errc() || end != days.data() + days.size() || n < 1 || n > 36'500)
    return fail("срок в днях — целое число от 1 до 36500");
  return now + n * 86'400;
}

Result<uint64_t> expiry_through_date(std::string_view date) {
  using namespace std::chrono;
  int y = 0;
  unsigned m = 0, d = 0;
  auto digits = [&](size_t at, size_t len, auto& out) {
    auto [end, ec] = std::from_chars(date.data() + at, date.data() + at + len, out);
    return ec == std::errc() && end == date.data() + at + len;
  };
  const bool shaped = date.size() == 10 && date[4] == '-' && date[7] == '-' && digits(0, 4, y) &&
                      digits(5, 2, m) && digits(8, 2, d);
  const year_month_day ymd{year{y}, month{m}, day{d}};
  if (!shaped || !ymd.ok() || y < 1970) return fail("дата — в виде ГГГГ-ММ-ДД, например 2027-12-31");
  const auto next_day = sys_days{ymd} + days{1};
  return static_cast<uint64_t>(duration_cast<seconds>(next_day.time_since_epoch()).count());
}

std::string utc_text(uint64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds{static_cast<int64_t>(unix_seconds)}};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

}  // namespace tav_pass
