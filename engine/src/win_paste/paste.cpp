// The process's paste thread: it mounts the paste folders on first use, places each new offer of
// the peer on the clipboard and withdraws it when its session says so. Sessions only queue
// commands; nothing here waits for them.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <variant>

#include "tav_engine/clipboard/system.h"
#include "tav_engine/clipboard/watcher.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/sys_error.h"
#include "tav_engine/win_paste/paste.h"

namespace tav_engine::win_paste {
namespace {

using common::diag;
using common::diagf;

struct Cmd {
  struct Set {
    uint64_t number;
    EvSender tx;
    OfferKind kind;
    uint32_t id;
  };
  struct Clear {
    uint64_t number;
  };
  std::variant<Set, Clear> v;
};

std::atomic<uint64_t> g_numbers{0};

// The folder for the mount: private to this process, in the user's runtime folder when there is one.
Result<std::filesystem::path> make_folder() {
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavro-paste-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail("папка для вставки не создана");
  return std::filesystem::path(tmpl);
}

std::string uri_lines(const std::vector<std::filesystem::path>& paths, const char* end) {
  std::string out;
  for (const auto& p : paths) out += clipboard::file_uri(p) + end;
  return out;
}

class PasteThread {
 public:
  void run(Receiver<Cmd> rx) {
    while (auto c = rx.recv()) {
      if (auto* s = std::get_if<Cmd::Set>(&c->v)) {
        on_set(std::move(*s));
      } else {
        on_clear(std::get<Cmd::Clear>(c->v).number);
      }
    }
  }

 private:
  bool ready() {
    if (fs_) return true;
    if (gave_up_) return false;
    auto folder = make_folder();
    auto fs = folder ? PasteFs::mount(*folder, READ_WAIT, true)
                     : Result<std::unique_ptr<PasteFs>>(fail(folder.error()));
    if (!fs) {
      gave_up_ = true;
      if (folder) std::filesystem::remove(*folder);
      diagf("вставка файлов недоступна: {}", fs.error());
      return false;
    }
    fs_ = std::move(*fs);
    clipboard::exclude_from_files(fs_->root());
    // Unmounted and removed when the process ends, however it ends.
    return true;
  }

  void on_set(Cmd::Set s) {
    auto cb = clipboard::system_clipboard();
    if (!cb || !ready()) return;
    auto offer = std::make_shared<Offer>(s.tx, s.kind, s.id);
    fs_->add(s.number, offer);
    clipboard::Content c;
    const uint64_t number = s.number;
    PasteFs* fs = fs_.get();
    c.formats.push_back({"x-special/gnome-copied-files", nullptr, [fs, number]() -> Result<Bytes> {
                           auto p = fs->paths(number);
                           if (!p) return fail(p.error());
                           const std::string t = "copy\n" + uri_lines(*p, "\n");
                           return Bytes(t.begin(), t.end());
                         }});
    c.formats.push_back({"text/uri-list", nullptr, [fs, number]() -> Result<Bytes> {
                           auto p = fs->paths(number);
                           if (!p) return fail(p.error());
                           const std::string t = uri_lines(*p, "\r\n");
                           return Bytes(t.begin(), t.end());
                         }});
    if (std::holds_alternative<OfferKind::Image>(s.kind.v)) {
      // A picture that does not decode never will: it is no longer offered as one (a pull that
      // failed is tried again at the next paste).
      auto refused = std::make_shared<std::atomic<bool>>(false);
      c.formats.push_back({"image/png", nullptr,
                           [tx = s.tx, id = s.id, refused]() -> Result<Bytes> {
                             auto png = pull_all(tx, id, 0, clipboard::PICTURE_LIMIT);
                             if (!png) return png;
                             auto served = served_picture(*png);
                             if (!served) {
                               diagf("буфер обмена: присланная картинка не читается: {}", served.error());
                               refused->store(true);
                             }
                             return served;
                           },
                           refused});
    }
    c.private_hint = true;
    auto placed = cb->place(std::move(c));
    if (!placed) {
      diagf("буфер обмена: файлы не удалось предложить: {}", placed.error());
      fs_->remove(s.number);
      return;
    }
    // The older offer's folder goes; files of it that are open read on.
    if (current_) fs_->remove(current_->first);
    current_ = {s.number, *placed};
  }

  void on_clear(uint64_t number) {
    if (!current_ || current_->first != number) return;
    if (auto cb = clipboard::system_clipboard()) cb->withdraw(current_->second);
    fs_->remove(number);
    current_.reset();
  }

  std::unique_ptr<PasteFs> fs_;
  bool gave_up_ = false;
  std::optional<std::pair<uint64_t, uint64_t>> current_;  // offer number, clipboard placement
};

const Sender<Cmd>& commands() {
  // Started on first use and kept for the process: the paste folders serve reads until it ends.
  static const Sender<Cmd>* tx = [] {
    auto [tx, rx] = make_chan<Cmd>();
    try {
      std::thread([rx = std::move(rx)]() mutable { PasteThread().run(std::move(rx)); }).detach();
    } catch (const std::system_error& e) {
      // The receiver went with the thread's function: every command is dropped, no offer placed.
      diagf("вставка файлов недоступна: {}", common::sys_text(e.code()));
    }
    return new Sender<Cmd>(std::move(tx));
  }();
  return *tx;
}

}  // namespace

uint64_t set(EvSender tx, OfferKind kind, uint32_t id) {
  const uint64_t number = ++g_numbers;
  commands().send(Cmd{Cmd::Set{number, std::move(tx), std::move(kind), id}});
  return number;
}

void clear(uint64_t placement) {
  commands().send(Cmd{Cmd::Clear{placement}});
}

}  // namespace tav_engine::win_paste
