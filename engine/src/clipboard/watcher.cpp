#include "tav_engine/clipboard/watcher.h"

#include <system_error>

#include "tav_engine/clipboard/system.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/sys_error.h"

namespace tav_engine::clipboard {

using common::diag;
using common::diagf;

Watcher::Watcher(ClipboardBackend& clipboard, ClipSink sink)
    : cb_(clipboard), sink_(std::move(sink)), last_seq_(cb_.sequence()) {}

void Watcher::tick() {
  if (cb_.sequence() != last_seq_) local_change();
}

// The memory of one kind is cleared whenever the other kind crosses: once the peer's clipboard
// holds a picture, the text it held before is no echo any more (and likewise the other way).
void Watcher::posted_text(std::string text) {
  last_text_ = std::move(text);
  last_hash_ = 0;
}

void Watcher::posted_picture(uint64_t hash) {
  last_hash_ = hash;
  last_text_.clear();
}

void Watcher::from_peer(Clip clip) {
  if (auto* t = std::get_if<Clip::Text>(&clip.v)) {
    if (cb_.write_text(t->text)) posted_text(std::move(t->text));
    last_seq_ = cb_.sequence();
  } else if (auto* i = std::get_if<Clip::Image>(&clip.v)) {
    auto pic = decode_png(i->png);
    if (!pic) {
      diagf("буфер обмена: присланная картинка не читается: {}", pic.error());
    } else if (auto w = cb_.write_picture(*pic, i->png); !w) {
      diagf("буфер обмена: картинку не удалось записать: {}", w.error());
    } else {
      posted_picture(image_hash(*pic));
    }
    last_seq_ = cb_.sequence();
  } else {
    tick();
  }
}

void Watcher::local_change() {
  cb_.settle();
  last_seq_ = cb_.sequence();
  const Marks m = cb_.marks();
  if (m.own) return;
  if (m.secret) {
    diag("буфер обмена: секрет из менеджера паролей не передан");
    return;
  }
  if (auto files = cb_.files(); !files.empty()) {
    // Files of the program's own paste folders would be pulled from the peer to be sent back to it.
    std::erase_if(files, [](const std::filesystem::path& p) { return excluded_file(p); });
    if (files.empty()) return;
    // The peer's clipboard becomes an offer: neither earlier text nor picture is on it any more.
    last_text_.clear();
    last_hash_ = 0;
    sink_(Clip{Clip::Files{std::move(files)}});
    return;
  }
  if (auto t = cb_.text(TEXT_LIMIT); t && !t->utf8.empty()) {
    if (t->too_long) {
      diagf("буфер обмена: текст больше {} КБ не передаётся", TEXT_LIMIT / 1024);
    } else if (t->utf8 != last_text_) {
      posted_text(t->utf8);
      sink_(Clip{Clip::Text{std::move(t->utf8)}});
    }
    return;
  }
  if (auto pic = cb_.picture()) {
    const uint64_t hash = image_hash(*pic);
    if (hash == last_hash_) return;
    auto png = encode_png(*pic);
    if (!png) {
      diagf("буфер обмена: картинку не удалось сжать: {}", png.error());
      last_hash_ = hash;
    } else if (png->size() > PICTURE_LIMIT) {
      diagf("буфер обмена: картинка больше {} МБ не передаётся", PICTURE_LIMIT >> 20);
      last_hash_ = hash;
    } else {
      posted_picture(hash);
      sink_(Clip{Clip::Image{std::move(*png)}});
    }
  }
}

ClipboardSync ClipboardSync::start(ClipSink sink, std::shared_ptr<ClipboardBackend> clipboard) {
  auto r = std::make_unique<Running>();
  auto [tx, rx] = make_chan<Clip>();
  r->tx = std::move(tx);
  // Made here, not on the thread: whatever is copied once this returns counts as a change.
  auto w = std::make_unique<Watcher>(*clipboard, std::move(sink));
  try {
    r->thread = std::thread(
        [rx = std::move(rx), stop = &r->stop, w = std::move(w), cb = std::move(clipboard)]() mutable {
          while (!stop->load()) {
            auto c = rx.recv_for(POLL);
            if (c) {
              w->from_peer(std::move(*c));
            } else if (c.error() == RecvError::Disconnected) {
              break;
            } else {
              w->tick();
            }
          }
        });
  } catch (const std::system_error& e) {
    // No watcher: the channel's receiver went with the thread's function, so content from the
    // peer is dropped as it is after the watcher ended.
    diagf("буфер обмена недоступен: {}", common::sys_text(e.code()));
  }
  return ClipboardSync(std::move(r));
}

std::optional<ClipboardSync> ClipboardSync::start(ClipSink sink) {
  auto cb = system_backend();
  if (!cb) return std::nullopt;
  return start(std::move(sink), std::move(cb));
}

ClipboardSync::~ClipboardSync() {
  if (!r_) return;
  r_->stop = true;
  r_->tx.reset();  // wakes the thread at once
  if (r_->thread.joinable()) r_->thread.join();
}

void ClipboardSync::set(Clip clip) {
  if (r_) r_->tx.send(std::move(clip));
}

}  // namespace tav_engine::clipboard
