// The outgoing queue: files the user sends and items the peer requested, each announced with a
// header and cut into chunks on "clip" under a byte budget that yields to the video.
#include <fmt/format.h>

#include "peer.h"
#include "tav_engine/common/clock.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/json.h"
#include "tav_engine/transfer/naming.h"

namespace tav_engine {

using common::diagf;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// One chunk message is the tag byte, the 4-byte item id, then at most this many bytes of data.
constexpr size_t CHUNK = 8'192;

double seconds_since(Instant t, Instant now) {
  return std::chrono::duration<double>(now - t).count();
}

// The item id as 4 big-endian bytes, the payload of FileCancel.
Bytes id_payload(uint32_t id) {
  Bytes b;
  put_be(b, id, 4);
  return b;
}

// Opens a queued file when its turn comes; it must still be the file that was checked.
Result<void> open_source(ClipSource::File& src) {
  auto f = transfer::open_for_sending(src.path, src.follow_links);
  if (!f) return fail(f.error());
  if (f->id != src.id) return fail("файл изменился во время передачи");
  src.open = std::move(f->file);
  return {};
}

}  // namespace

// offer and i are present only for items the peer requested; the items the user sends carry id,
// left, name and size.
std::string header_json(const ClipOut& item) {
  common::Json j = {{"id", item.id}, {"left", item.left}, {"name", item.name}, {"size", item.size}};
  if (item.reply) {
    j["offer"] = item.reply->first;
    j["i"] = item.reply->second;
  }
  return common::json_dump(j);
}

bool Peer::transfers_admitted() const {
  // An operator also needs the session started, and either a verified host hello or no identity of
  // its own.
  if (is_operator) return started && (host_verified || !identity);
  return approved;
}

bool Peer::write_clip(MsgTag tag, std::span<const uint8_t> payload) {
  return write_on(clip_channel, make_msg(tag, payload));
}

// Without a clip channel the whole batch fails as one entry named "Файл".
void Peer::send_files(const std::vector<std::filesystem::path>& paths) {
  if (!clip_channel) {
    fail_out("Файл", "канал файлов не готов: на другом компьютере старая версия");
    return;
  }
  const auto now = steady_clock::now();
  std::vector<ClipOut> items;
  for (const auto& path : paths) {
    std::string name = transfer::file_name_of(path);
    // Each path is opened once to check it and read its size; a failure is reported for that file
    // alone, and the others are still queued.
    auto f = transfer::open_for_sending(path);
    if (!f) {
      fail_out(name, f.error());
      continue;
    }
    // The descriptor closes here; the file is opened again when its turn comes.
    items.push_back(ClipOut{.name = std::move(name),
                            .source = {ClipSource::File{path, f->id, true, {}}},
                            .started = now,
                            .size = f->size});
  }
  // left counts only the files that passed the check: three paths with one failing give left 1,
  // then 0.
  for (size_t k = 0; k < items.size(); ++k) {
    items[k].id = ++id_seq;
    items[k].left = static_cast<uint32_t>(items.size() - 1 - k);
    diagf("файл: передаю «{}», {} байт", items[k].name, items[k].size);
    push_out(std::move(items[k]));
  }
}

void Peer::push_out(ClipOut item) {
  // The clip budget restarts when the queue was empty, so sending is timed from now rather than
  // from its last use.
  if (out_queue.empty()) clip.restart(steady_clock::now());
  note_out(item, {TransferState::Running{}});
  out_queue.push_back(std::move(item));
}

void Peer::note_out(const ClipOut& item, TransferState state) {
  notify(UiEvent{UiEvent::TransferUpdate{
      Transfer{item.name, std::move(state), item.sent, item.size, item.left, false}}});
}

void Peer::fail_out(const std::string& name, const std::string& reason) {
  diagf("файл «{}» не отправлен: {}", name, reason);
  notify(UiEvent{UiEvent::TransferUpdate{Transfer{name, {TransferState::Failed{reason}}, 0, 0, 0, false}}});
}

void Peer::cancel_out(ClipOut item, const std::string& reason) {
  // Logs how far the item got and how long it ran before it stopped.
  diagf("передача: «{}» остановлена на {} из {} за {:.1f} с: {}", item.name, item.sent, item.size,
        seconds_since(item.started, steady_clock::now()), reason);
  // FileCancel goes only after a header went out; before that the receiver knows nothing of the
  // item.
  if (item.announced && clip_channel) write_clip(MsgTag::FileCancel, id_payload(item.id));
  note_out(item, {TransferState::Failed{reason}});
}

// The item waits in out_finishing until the pong behind its last chunk arrives, or until the
// receiver reports it saved.
void Peer::complete_out(ClipOut item, Instant) {
  if (auto* f = std::get_if<ClipSource::File>(&item.source.v)) f->open.close();
  out_finishing.push_back(ClipFinishing{std::move(item), std::nullopt});
}

bool Peer::pump_clip() {
  const auto now = steady_clock::now();
  // The pings behind finished items: written as soon as the channel takes them, in order.
  bool wrote = false;
  // Pings leave in list order and stop at the first refused write, so markers grow along
  // out_finishing, which on_clip_pong relies on.
  for (auto& f : out_finishing) {
    if (f.marker) continue;
    const uint64_t marker = common::now_us();
    if (!write_on(clip_channel, ping_msg(marker))) break;
    f.marker = marker;
    wrote = true;
  }
  // Pending pings are still written while chunks wait for the queue or for clip_next.
  if (out_queue.empty() || now < clip_next) return wrote;
  // The video takes precedence while the pacer is quiet or still holds datagrams.
  const bool protect = (pacer.quiet_until && *pacer.quiet_until > now) || !pacer.empty();
  const auto turn = clip.turn(now, protect, pacer.drain_ms(), pacer.rate(), !is_operator);
  if (!turn.go) {
    clip_next = turn.wait_until;
    return wrote;
  }
  if (!clip_channel || !rtc.channel_open(*clip_channel)) return wrote;
  // The floor of 1 keeps the division on the time step finite.
  const double rate = std::max(turn.rate, 1.0);
  // Credit reaches back at most 40 ms: if clip_next lies 200 ms in the past, the turn starts at
  // now minus 40 ms and sends about 0.04 × rate bytes.
  auto t = std::max(clip_next, now - 40ms);
  Bytes msg;  // the turn's scratch buffer: one chunk message at a time
  msg.reserve(5 + CHUNK);
  std::vector<ClipOut> completed;
  std::optional<std::string> error;
  while (t <= now && !out_queue.empty()) {
    // When the channel's buffer is over the turn's limit, the pump waits 20 ms.
    if (rtc.channel_buffered_amount(*clip_channel) > turn.buffer_limit) {
      t = now + 20ms;
      break;
    }
    ClipOut& item = out_queue.front();
    if (!item.announced) {
      if (!write_clip(MsgTag::FileBegin, as_bytes(header_json(item)))) break;
      item.announced = true;
      wrote = true;
    }
    // Never more than announced: a file that grows meanwhile is sent as it was announced.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(CHUNK, item.size - item.sent));
    msg.assign({static_cast<uint8_t>(MsgTag::FileChunk)});
    put_be(msg, item.id, 4);
    msg.resize(5 + want);
    size_t got = 0;
    if (auto* f = std::get_if<ClipSource::File>(&item.source.v)) {
      if (want > 0 && !f->open) {
        if (auto r = open_source(*f); !r) {
          error = r.error();
          break;
        }
      }
      if (want > 0) {
        auto r = f->open.read_at(item.sent, std::span(msg).subspan(5));
        if (!r) {
          error = "не читается: " + r.error();
          break;
        }
        got = *r;
      }
    } else {
      const auto& b = *std::get<ClipSource::Bytes>(item.source.v).bytes;
      got = static_cast<size_t>(std::min<uint64_t>(want, b.size() - std::min<uint64_t>(item.sent, b.size())));
      std::copy_n(b.begin() + static_cast<ptrdiff_t>(item.sent), got, msg.begin() + 5);
    }
    if (got > 0) {
      msg.resize(5 + got);
      // On a refused write sent stays the same, so the next turn reads the same bytes again.
      if (!write_on(clip_channel, msg)) break;  // read again at the same offset next time
      item.sent += got;
      wrote = true;
      // Time moves by got/rate seconds: 8192 bytes at 1,000,000 bytes per second advance t by
      // about 8.2 ms.
      t += std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(got / rate));
      if (item.sent < item.size) continue;
    } else if (item.sent < item.size) {
      error = "файл изменился во время передачи";
      break;
    }
    completed.push_back(std::move(out_queue.front()));
    out_queue.pop_front();
  }
  // The next turn starts no earlier than the time this turn used up.
  clip_next = std::max(t, now);
  for (auto& item : completed) complete_out(std::move(item), now);
  // The loop stops on the front item when an error occurs, so that item is the one cancelled.
  if (error) {
    ClipOut item = std::move(out_queue.front());
    out_queue.pop_front();
    cancel_out(std::move(item), *error);
  }
  // Progress goes to the UI at most every 250 ms.
  if (now - out_progress_at >= 250ms) {
    out_progress_at = now;
    if (!out_queue.empty() && out_queue.front().announced)
      note_out(out_queue.front(), {TransferState::Running{}});
  }
  // Pings for the items completed in this turn leave right behind their last chunks.
  for (auto& f : out_finishing) {
    if (f.marker) continue;
    const uint64_t marker = common::now_us();
    if (!write_on(clip_channel, ping_msg(marker))) break;
    f.marker = marker;
  }
  return wrote;
}

void Peer::on_clip_pong(uint64_t marker) {
  const auto now = steady_clock::now();
  // "clip" is ordered: the answer comes after everything the receiver did with the chunks before
  // the ping, a refusal included, and after its word that it confirms the item. An item it
  // confirms is done only when it says the file is saved.
  for (auto it = out_finishing.begin(); it != out_finishing.end() && it->marker && *it->marker <= marker;) {
    // Items the receiver confirmed stay here until its Saved result arrives.
    if (it->item.confirmed) {
      ++it;
      continue;
    }
    ClipOut item = std::move(it->item);
    it = out_finishing.erase(it);
    diagf("передача: «{}» передана за {:.1f} с", item.name, seconds_since(item.started, now));
    note_out(item, {TransferState::Done{}});
  }
}

void Peer::on_file_result(std::span<const uint8_t> payload) {
  // The item is looked up in both the queue and out_finishing.
  auto r = parse_file_result(payload);
  if (!r) return;
  auto queued =
      std::find_if(out_queue.begin(), out_queue.end(), [&](const ClipOut& c) { return c.id == r->id; });
  auto finishing = std::find_if(out_finishing.begin(), out_finishing.end(),
                                [&](const ClipFinishing& f) { return f.item.id == r->id; });
  ClipOut* item = queued != out_queue.end()          ? &*queued
                  : finishing != out_finishing.end() ? &finishing->item
                                                     : nullptr;
  if (!item) return;
  switch (r->kind) {
    case FileResult::Kind::Accepted:
      // Accepted only marks the item; it then waits for Saved instead of the pong.
      item->confirmed = true;
      return;
    case FileResult::Kind::Saved: {
      // Only a file whose every byte has left can be whole over there.
      if (finishing == out_finishing.end()) return;
      ClipOut done = std::move(finishing->item);
      out_finishing.erase(finishing);
      diagf("передача: «{}» передана и сохранена на том компьютере за {:.1f} с", done.name,
            seconds_since(done.started, steady_clock::now()));
      note_out(done, {TransferState::Done{}});
      return;
    }
    case FileResult::Kind::Failed: {
      // Failed removes the item from whichever list holds it.
      ClipOut gone = std::move(*item);
      if (queued != out_queue.end()) {
        out_queue.erase(queued);
      } else {
        out_finishing.erase(finishing);
      }
      std::string reason = transfer::peer_reason(r->reason);
      if (reason.empty()) reason = "другая сторона не приняла файл";
      diagf("передача: «{}» не принята: {}", gone.name, reason);
      note_out(gone, {TransferState::Failed{reason}});
      return;
    }
  }
}

void Peer::on_refused(uint32_t id) {
  // Removes the first item with this id from the given list; the getter reaches the ClipOut inside
  // each element.
  auto refuse = [&](auto& list, auto get) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (get(*it).id != id) continue;
      ClipOut item = std::move(get(*it));
      list.erase(it);
      note_out(item, {TransferState::Failed{"другая сторона не приняла файл"}});
      return true;
    }
    return false;
  };
  // The queue is searched first; the finishing list only when the queue has no item with this id.
  if (refuse(out_queue, [](ClipOut& c) -> ClipOut& { return c; })) return;
  refuse(out_finishing, [](ClipFinishing& f) -> ClipOut& { return f.item; });
}

}  // namespace tav_engine
