// The file being received: its header decides whether it is taken and where its bytes go, the
// chunks are appended, and the last one completes it. A file on disk is written under a ".part"
// name and moved to a free final name with the Internet mark only when it is whole; the session's
// disk queue does that work on a thread of its own and reports back through Ev::Disk.
#include <fmt/format.h>

#include "peer.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/json.h"
#include "tav_engine/common/text.h"
#include "tav_engine/transfer/naming.h"

namespace tav_engine {

using common::diagf;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double seconds_since(Instant t) {
  return std::chrono::duration<double>(steady_clock::now() - t).count();
}

Bytes id_payload(uint32_t id) {
  Bytes b;
  put_be(b, id, 4);
  return b;
}

// A non-negative JSON integer member.
std::optional<uint64_t> whole(const common::Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

bool surrogate(unsigned v) {
  return v >= 0xD800 && v <= 0xDFFF;
}

std::optional<unsigned> hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const char c = s[k];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + unsigned(d);
  }
  return v;
}

// JSON text with every escaped surrogate that is not half of a pair written as \ufffd.
std::string without_lone_surrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const auto v = s[i + 1] == 'u' ? hex4(s, i + 2) : std::nullopt;
    if (!v || !surrogate(*v)) {  // any other escape: both characters as they are
      out.append(s.substr(i, 2));
      ++i;
      continue;
    }
    const auto low = *v < 0xDC00 && s.substr(i + 6, 2) == "\\u" ? hex4(s, i + 8) : std::nullopt;
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
      out.append(s.substr(i, 12));
      i += 11;
    } else {
      out += "\\ufffd";
      i += 5;
    }
  }
  return out;
}

}  // namespace

std::optional<FileHeader> parse_header(std::span<const uint8_t> payload) {
  auto j = common::json_parse(as_text(payload));
  bool not_text = false;
  if (!j) {
    // A name that is not text still gets its refusal: the sender's item would wait for an answer
    // until the session ends. Anything else that is not JSON is dropped.
    const std::string repaired = without_lone_surrogates(common::lossy_utf8(as_text(payload)));
    if (repaired == as_text(payload)) return std::nullopt;
    j = common::json_parse(repaired);
    if (!j) return std::nullopt;
    not_text = true;
  }
  FileHeader h;
  h.not_text = not_text;
  h.id = static_cast<uint32_t>(whole(*j, "id").value_or(0));
  h.left = static_cast<uint32_t>(whole(*j, "left").value_or(0));
  h.size = whole(*j, "size").value_or(UINT64_MAX);
  if (j->is_object()) {
    if (auto it = j->find("name"); it != j->end() && it->is_string()) h.name = it->get<std::string>();
  }
  if (auto o = whole(*j, "offer")) h.offer = static_cast<uint32_t>(*o);
  h.i = static_cast<uint32_t>(whole(*j, "i").value_or(0));
  return h;
}

std::string file_result_json(const FileResult& r) {
  const char* state = r.kind == FileResult::Kind::Accepted ? "accepted"
                      : r.kind == FileResult::Kind::Saved  ? "saved"
                                                           : "failed";
  common::Json j = {{"id", r.id}, {"state", state}};
  if (r.kind == FileResult::Kind::Failed) j["reason"] = r.reason;
  return common::json_dump(j);
}

std::optional<FileResult> parse_file_result(std::span<const uint8_t> payload) {
  auto j = common::json_parse(as_text(payload));
  if (!j || !j->is_object()) return std::nullopt;
  auto state = j->find("state");
  if (state == j->end() || !state->is_string()) return std::nullopt;
  FileResult r;
  const std::string s = state->get<std::string>();
  if (s == "accepted") {
    r.kind = FileResult::Kind::Accepted;
  } else if (s == "saved") {
    r.kind = FileResult::Kind::Saved;
  } else if (s == "failed") {
    r.kind = FileResult::Kind::Failed;
  } else {
    return std::nullopt;
  }
  r.id = static_cast<uint32_t>(whole(*j, "id").value_or(0));
  if (auto it = j->find("reason"); it != j->end() && it->is_string()) r.reason = it->get<std::string>();
  return r;
}

void Peer::tell_sender(uint32_t id, FileResult::Kind kind, const std::string& reason) {
  write_clip(MsgTag::FileResult, as_bytes(file_result_json(FileResult{kind, id, reason})));
}

void Peer::refuse_in(uint32_t id, const std::string& told) {
  tell_sender(id, FileResult::Kind::Failed, told);
  write_clip(MsgTag::FileRefuse, id_payload(id));
}

void Peer::on_file_begin(std::span<const uint8_t> payload) {
  auto h = parse_header(payload);
  if (!h) return;
  const std::string name = transfer::safe_name(h->name);
  std::optional<PullTarget> target;
  if (h->offer) target = take_pull({*h->offer, h->i});

  bool right = allow_files;
  if (h->offer && peer_offer && peer_offer->first == *h->offer)
    right = std::holds_alternative<OfferKind::Image>(peer_offer->second.v) ? allow_clipboard : allow_files;
  const bool to_memory = target && std::holds_alternative<PullTarget::Clipboard>(target->v);
  std::string reason;
  std::string told;  // the same for the sender's user
  std::optional<FileSink> sink;
  std::optional<std::filesystem::path> folder;  // of a file that goes to disk
  if (!transfers_admitted() || !right) {
    reason = "передача выключена на этом компьютере";
    told = "передача файлов выключена на том компьютере";
  } else if (h->offer && !target) {
    reason = "этот файл не запрашивали";
    told = "тот компьютер не запрашивал этот файл";
  } else if (h->not_text) {
    reason = "имя файла не в кодировке UTF-8";
    told = "тот компьютер не принял файл: имя не в кодировке UTF-8";
  } else if (h->size > transfer::MAX_FILE ||
             h->size > SESSION_LIMIT - std::min(received_total, SESSION_LIMIT) ||
             (to_memory && h->size > PICTURE_LIMIT)) {
    reason = "слишком большой файл";
    told = "тот компьютер не принял файл: слишком большой";
  } else if (!h->offer && inbound.pushed >= inbound.pushed_limit) {
    reason = "слишком много файлов за одну сессию";
    told = "тот компьютер не принял файл: слишком много файлов за одну сессию";
    // Said once: a peer that keeps sending is only answered, not logged and shown again each time.
    if (std::exchange(inbound.pushed_refused, true)) {
      refuse_in(h->id, told);
      return;
    }
  } else if (auto* f = target ? std::get_if<PullTarget::File>(&target->v) : nullptr; !target || f) {
    folder = f ? f->folder : std::filesystem::path();  // the download folder, found by the queue
    sink = FileSink{FileSink::File{++inbound.key_seq}};
  } else if (to_memory) {
    sink = FileSink{FileSink::Memory{}};
  } else {
    auto& st = std::get<PullTarget::Stream>(target->v);
    sink = FileSink{FileSink::Stream{std::move(st.reply), st.token}};
  }
  if (!sink) {
    diagf("файл «{}» не принят: {}", name, reason);
    refuse_in(h->id, told);
    notify(UiEvent{UiEvent::TransferUpdate{Transfer{name, {TransferState::Failed{reason}}, 0, 0, 0, true}}});
    return;  // a stream's sender goes with the target: the paste stream reads that as a failure
  }
  if (incoming) {
    tell_sender(incoming->id, FileResult::Kind::Failed, "прервано на том компьютере: пришёл следующий файл");
    drop_file_in("прервано");
  }
  if (!h->offer) ++inbound.pushed;
  if (folder) {
    if (!inbound.disk) {
      inbound.disk = std::make_unique<transfer::DiskQueue>([tx = events] { tx.send(Ev{Ev::Disk{}}); });
    }
    // A creation that fails comes back as a result and ends the file then (on_disk).
    inbound.disk->open(std::get<FileSink::File>(sink->v).key, *folder, name);
  }
  const auto now = steady_clock::now();
  std::optional<OfferKey> reply;
  if (h->offer) reply = OfferKey{*h->offer, h->i};
  incoming = FileIn{name, std::move(*sink), now, now, h->size, 0, reply, h->id, h->left};
  // Before anything else about the file: the sender then waits for its outcome.
  tell_sender(h->id, FileResult::Kind::Accepted);
  notify(UiEvent{
      UiEvent::TransferUpdate{Transfer{name, {TransferState::Running{}}, 0, h->size, h->left, true}}});
  if (h->size == 0) finish_file_in();
}

void Peer::on_file_chunk(std::span<const uint8_t> bytes) {
  FileIn& f = *incoming;
  std::optional<std::string> error;
  if (bytes.size() > f.size - f.received) {
    error = "больше объявленного размера";
  } else if (auto* file = std::get_if<FileSink::File>(&f.sink.v)) {
    inbound.disk->write(file->key, Bytes(bytes.begin(), bytes.end()));  // errors come back as results
  } else if (auto* st = std::get_if<FileSink::Stream>(&f.sink.v)) {
    // A paste reader that stopped reading must not make the session hold the whole file.
    if (st->reply.queued() >= stream_backlog ||
        st->reply.queued_weight() + bytes.size() > stream_backlog_bytes) {
      error = "вставка не забирает данные";
    } else if (!st->reply.send(StreamMsg{StreamMsg::Data{Bytes(bytes.begin(), bytes.end())}})) {
      error = "чтение прервано";
    }
  } else {
    auto& mem = std::get<FileSink::Memory>(f.sink.v).bytes;
    mem.insert(mem.end(), bytes.begin(), bytes.end());
  }
  if (error) {
    diagf("файл «{}» не получен: не удалось записать: {}", f.name, *error);
    refuse_in(f.id, "на том компьютере не удалось записать файл: " + *error);
    drop_file_in("не удалось записать: " + *error);
    return;
  }
  f.received += bytes.size();
  received_total += bytes.size();
  const auto now = steady_clock::now();
  if (now - f.progress_at >= 250ms) {
    f.progress_at = now;
    if (f.received != f.size)
      notify(UiEvent{UiEvent::TransferUpdate{
          Transfer{f.name, {TransferState::Running{}}, f.received, f.size, f.left, true}}});
  }
  if (f.received == f.size) finish_file_in();
}

void Peer::finish_file_in() {
  if (!incoming) return;
  FileIn f = std::move(*incoming);
  incoming.reset();
  const double secs = seconds_since(f.started);
  TransferState state{TransferState::Done{}};
  if (auto* file = std::get_if<FileSink::File>(&f.sink.v)) {
    // Reported once the disk queue has saved it (on_disk).
    inbound.disk->finish(file->key, f.size);
    inbound.saving.emplace(file->key, std::move(f));
    return;
  } else if (auto* st = std::get_if<FileSink::Stream>(&f.sink.v)) {
    st->reply.send(StreamMsg{StreamMsg::End{}});
    diagf("файл: вставлен «{}», {} байт за {:.1f} с", f.name, f.size, secs);
  } else {
    auto& mem = std::get<FileSink::Memory>(f.sink.v).bytes;
    diagf("буфер обмена: получена картинка {} байт за {:.1f} с, сумма {:x}", f.size, secs,
          transfer::bytes_hash(mem));
    to_clipboard(clipboard::Clip{clipboard::Clip::Image{std::move(mem)}});
  }
  tell_sender(f.id, FileResult::Kind::Saved);
  notify(UiEvent{UiEvent::TransferUpdate{Transfer{f.name, std::move(state), f.size, f.size, f.left, true}}});
}

void Peer::drop_file_in(const std::string& reason) {
  if (!incoming) return;
  FileIn f = std::move(*incoming);
  incoming.reset();
  if (auto* file = std::get_if<FileSink::File>(&f.sink.v)) {
    inbound.disk->drop(file->key);  // its partial file is deleted there
  } else if (auto* st = std::get_if<FileSink::Stream>(&f.sink.v)) {
    st->reply.send(StreamMsg{StreamMsg::Failed{}});
  }
  notify(UiEvent{UiEvent::TransferUpdate{
      Transfer{f.name, {TransferState::Failed{reason}}, f.received, f.size, f.left, true}}});
}

void Peer::abort_transfers(const std::string& reason) {
  // Items whose last chunk left but which are not yet confirmed count as unfinished.
  std::vector<ClipOut> items;
  for (auto& f : out_finishing) items.push_back(std::move(f.item));
  for (auto& item : out_queue) items.push_back(std::move(item));
  out_finishing.clear();
  out_queue.clear();
  for (auto& item : items) cancel_out(std::move(item), reason);
  if (incoming) {
    refuse_in(incoming->id, reason + " на том компьютере");
    drop_file_in(reason);
  }
  // Files already complete are saved, and the disk holds no partial file any more, when this returns.
  if (inbound.disk) {
    inbound.disk->flush();
    on_disk();
  }
  auto pending = std::move(pulls);
  pulls.clear();
  for (auto& [key, targets] : pending) {
    for (auto& t : targets) {
      if (auto* st = std::get_if<PullTarget::Stream>(&t.v)) st->reply.send(StreamMsg{StreamMsg::Failed{}});
    }
  }
}

void Peer::on_disk() {
  if (!inbound.disk) return;
  for (auto& r : inbound.disk->take()) {
    const auto* failed = std::get_if<transfer::DiskResult::Failed>(&r.v);
    auto* in_progress = incoming ? std::get_if<FileSink::File>(&incoming->sink.v) : nullptr;
    if (in_progress && in_progress->key == r.key) {
      // Only a failure can come back for a file still being received: it ends the file.
      FileIn f = std::move(*incoming);
      incoming.reset();
      const std::string reason = failed ? failed->reason : "";
      diagf("файл «{}» не сохранён: {}", f.name, reason);
      refuse_in(f.id, failed ? failed->told : "");
      notify(UiEvent{UiEvent::TransferUpdate{
          Transfer{f.name, {TransferState::Failed{reason}}, f.received, f.size, f.left, true}}});
      continue;
    }
    auto it = inbound.saving.find(r.key);
    if (it == inbound.saving.end()) continue;  // dropped meanwhile
    FileIn f = std::move(it->second);
    inbound.saving.erase(it);
    TransferState state{TransferState::Done{}};
    if (auto* saved = std::get_if<transfer::DiskResult::Saved>(&r.v)) {
      // The name it was saved under: a name already taken in the folder gets a number added.
      diagf("файл: получен «{}», {} байт за {:.1f} с, сумма {:x}", saved->path.filename().string(), f.size,
            seconds_since(f.started), saved->checksum);
      tell_sender(f.id, FileResult::Kind::Saved);
      state = {TransferState::Done{saved->path}};
    } else {
      diagf("файл «{}» не сохранён: {}", f.name, failed->reason);
      tell_sender(f.id, FileResult::Kind::Failed, failed->told);
      // Senders that know only tag 35 hear of a write that failed after the last chunk as of any
      // refusal.
      if (failed->while_received) write_clip(MsgTag::FileRefuse, id_payload(f.id));
      state = {TransferState::Failed{failed->reason}};
    }
    notify(
        UiEvent{UiEvent::TransferUpdate{Transfer{f.name, std::move(state), f.size, f.size, f.left, true}}});
  }
}

}  // namespace tav_engine
