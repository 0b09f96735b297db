/*
 * Checks the data folder at start-up and builds the notices that describe what changed in it.
 * check_data_folder makes the folder, clears stale temporary files, then loads this computer's ID
 * and host key, the operator key, the list of known hosts, the recent list and the journal in that
 * order. Each problem is logged and queued as a notice under its key. A folder, ID or host key
 * that cannot be used sets the blocked reason, and the host key is checked only when nothing
 * blocked before it.
 */
#include "data_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "recent.h"
#include "session_end.h"
#include "tav_engine/common/files.h"
#include "tav_engine/common/sys_error.h"
#include "tav_engine/identity/keys.h"
#include "tav_engine/identity/known_hosts.h"
#include "tav_engine/service/data.h"

namespace tav {
namespace fs = std::filesystem;

namespace {

// Uses symlink_status, so a dangling link still counts as present, and any error reads as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Whether a journal that exists takes appends; a missing one is made at the first record.
std::optional<std::string> journal_problem(const fs::path& dir) {
  const fs::path path = dir / "journal.jsonl";
  // O_APPEND without O_CREAT: a missing journal fails here with ENOENT instead of being created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (errno == ENOENT) return std::nullopt;
  return "не удалось открыть " + path.string() + ": " + tav_engine::common::sys_text(errno);
}

}  // namespace

namespace {

std::string key_set_aside_sentence(const fs::path& aside) {
  return "Ключ этого компьютера (host.key) был повреждён и отложен как " + aside.string() + ". ";
}

}  // namespace

std::string key_replaced_notice(const fs::path& aside) {
  return key_set_aside_sentence(aside) +
         "Создан новый ключ: операторы, подключавшиеся раньше, увидят предупреждение о смене ключа.";
}

std::string id_changed_notice(const std::string& before, const std::string& now,
                              const std::optional<fs::path>& key_set_aside) {
  using tav_engine::service::grouped;
  const std::string change = "новый ID " + grouped(now) + " вместо " + grouped(before) +
                             ": прежний ID больше не действует, сообщите новый тем, кто к вам подключается.";
  // With no key set aside the key is unchanged, so the server tied the old ID to another key.
  if (!key_set_aside) return "Сервер закрепил прежний ID за другим ключом и дал этому компьютеру " + change;
  // The server keeps the earlier ID for the earlier key: operators meet no changed key, only an ID
  // that no longer leads here.
  return key_set_aside_sentence(*key_set_aside) +
         "Сервер знает прежний ID только с прежним ключом и дал компьютеру с новым ключом " + change;
}

DataCheck check_data_folder() {
  DataCheck out;
  // Every notice also goes to the diagnostic log, in the order the checks run.
  auto note = [&](std::string key, std::string text) {
    diag(text);
    out.notices.emplace_back(std::move(key), std::move(text));
  };
  // Sets the one reason the host must not register and reports it under "identity"; later checks
  // still add their own notices.
  auto block = [&](const std::string& reason) {
    out.blocked = "Этот компьютер не подключается к серверу: " + reason;
    note("identity",
         out.blocked.value() + ". Исправьте права или уберите мешающую папку и перезапустите программу.");
  };

  // Without a folder no file can be checked, so this returns with only the block notice.
  auto dir = tav_engine::service::make_data_dir();
  if (!dir) {
    block("папка данных недоступна (" + dir.error() + ")");
    return out;
  }

  // Writes that a crash cut short left their temporary files; the data folder is this program's now.
  tav_engine::common::remove_stale_temporaries(*dir);
  tav_engine::common::remove_stale_temporaries(*dir / "sessions");

  if (auto id = tav_engine::service::load_id(); !id) {
    block(id.error());
  } else {
    out.id = id->id;
    if (id->set_aside)
      note("id", "Файл с ID этого компьютера был повреждён и отложен как " + id->set_aside->string() +
                     ". У компьютера новый ID " + tav_engine::service::grouped(id->id) +
                     ": прежний ID больше не действует, сообщите новый тем, кто к вам подключается.");
  }

  // The host key is read only when the ID loaded; a failed key read blocks like a failed ID.
  if (!out.blocked) {
    auto key = tav_engine::identity::load_key_file(*dir / "host.key");
    if (!key) {
      block(key.error());
    } else if (key->set_aside) {
      out.key_set_aside = *key->set_aside;
      note("host-key", key_replaced_notice(*key->set_aside));
    }
  }

  // The operator's open key is made at its first use; only one that exists is looked at.
  if (const fs::path open_key = *dir / "operator-open.key"; present(open_key)) {
    auto key = tav_engine::identity::load_key_file(open_key);
    if (!key) {
      note("open-key", "Ключ оператора не читается: " + key.error() +
                           ". Подключения к другим компьютерам не работают, пока файл недоступен.");
    } else if (key->set_aside) {
      note("open-key",
           "Ключ оператора (operator-open.key) был повреждён и отложен как " + key->set_aside->string() +
               ". Создан новый: компьютеры, к которым вы подключались, не узнают вас как прежнего "
               "оператора.");
    }
  }

  // Three outcomes: an error, a path when the file was set aside, or nothing when the list was
  // fine.
  if (auto pins = tav_engine::identity::set_aside_damaged_pins(); !pins) {
    note("known-hosts", "Список запомненных компьютеров не читается: " + pins.error() +
                            ". Подключения к другим компьютерам не работают, пока файл недоступен.");
  } else if (*pins) {
    note("known-hosts",
         "Список запомненных компьютеров (known_hosts.json) был повреждён и отложен как " +
             (*pins)->string() +
             ". Ключи компьютеров, к которым вы подключались, забыты: при следующем подключении "
             "ключ каждого будет запомнен заново, без проверки.");
  }

  // A recent list that cannot be read and a journal that takes no appends both report under
  // "records".
  if (auto recent = read_recent(); !recent) {
    note("records", "Записи о сессиях не сохраняются: " + recent.error() + ".");
  } else if (recent->set_aside) {
    note("recent", "Список недавних подключений был повреждён и отложен как " + recent->set_aside->string() +
                       "; список начат заново.");
  }

  if (auto journal = journal_problem(*dir))
    note("records", "Записи о сессиях не сохраняются: " + *journal + ".");
  return out;
}

}  // namespace tav
