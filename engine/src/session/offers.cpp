// Offers, lists and pulls: copied files and pictures are announced, not sent; the peer fetches the
// list or single items when it pastes, saves or takes the picture, and the holder answers by
// queuing the item or refusing it.
#include <sys/stat.h>

#include <fmt/format.h>

#include "peer.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/json.h"
#include "tav_engine/common/sys_error.h"
#include "tav_engine/identity/label.h"
#include "tav_engine/transfer/naming.h"
#include "tav_engine/win_paste/paste.h"

namespace tav_engine {

using common::diagf;
using std::chrono::steady_clock;

namespace {

uint32_t u32_member(const common::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_unsigned() ? static_cast<uint32_t>(it->get<uint64_t>()) : 0;
}

std::string kind_text(const OfferKind& k) {
  if (auto* f = std::get_if<OfferKind::Files>(&k.v)) return fmt::format("Files({})", f->count);
  return "Image";
}

void send_json(Peer& p, MsgTag tag, const common::Json& j) {
  p.write_clip(tag, as_bytes(common::json_dump(j)));
}

// At most `max` bytes of a name, cut between characters; a short extension stays, so that the
// pasting program still knows the kind of file.
std::string cut_name(const std::string& name, size_t max) {
  // A name that already fits comes back unchanged, including when max is SIZE_MAX.
  if (name.size() <= max) return name;
  // The cut moves n back while the byte at n is a UTF-8 continuation byte (10xxxxxx), so the cut
  // falls at the start of a character and no character is split.
  auto cut = [](std::string_view s, size_t n) {
    while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return std::string(s.substr(0, n));
  };
  const size_t dot = name.rfind('.');
  // The extension is kept only when the dot is not the first byte, the extension with its dot is
  // at most 20 bytes, and it is shorter than max; for "report-final.pdf" with max 10 the extension
  // ".pdf" is 4 bytes, the stem is cut to 6 bytes, and the result is "report.pdf".
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= 20 && name.size() - dot < max)
    return cut(name, max - (name.size() - dot)) + name.substr(dot);
  // Otherwise the whole name is cut and the extension may be lost; a max of 0 gives an empty name.
  return cut(name, max);
}

}  // namespace

// Builds the answer to a list request as JSON text that, with its tag byte, fits in one message;
// it shortens the names before it drops any entry.
std::string list_answer(uint32_t offer, FileList files) {
  // The peer reads no more entries than an offer may hold.
  if (files.size() > OFFER_LIMIT) files.resize(OFFER_LIMIT);
  // Serialises the list with each name cut to at most max_name bytes, so dump(SIZE_MAX) keeps
  // every name whole.
  auto dump = [&](size_t max_name) {
    common::Json list = common::Json::array();
    for (const auto& [name, size] : files)
      list.push_back({{"name", cut_name(name, max_name)}, {"size", size}});
    return common::json_dump({{"files", std::move(list)}, {"offer", offer}});
  };
  // The extra byte is the tag that write_clip puts before the payload.
  auto fits = [](const std::string& payload) { return 1 + payload.size() <= MESSAGE_LIMIT; };
  std::string whole = dump(SIZE_MAX);
  if (fits(whole)) return whole;
  // Names are cut, all to one length, as little as the limit allows; every entry keeps its place,
  // so that each index still names its file. Entries go from the end only if even empty names
  // would not fit, which the offer limit rules out.
  size_t longest = 0;
  // The longest name bounds the search: at that length no name is cut, and that is the whole list
  // that did not fit.
  for (const auto& f : files) longest = std::max(longest, f.first.size());
  while (!fits(dump(0))) files.pop_back();
  // The search narrows in on the largest common name length that fits; if dump(120) fits and
  // dump(121) does not, it ends with lo=120, hi=121 and sends dump(120).
  size_t lo = 0, hi = longest;  // dump(lo) fits, dump(hi) does not
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    (fits(dump(mid)) ? lo : hi) = mid;
  }
  diagf("буфер обмена: список из {} файлов не помещается в сообщение, имена укорочены до {} байт",
        files.size(), lo);
  return dump(lo);
}

// Returns nullopt only when the text is not JSON; JSON that is not an object gives a default
// message with zero ids. Each field is read on its own, and a missing field or one of the wrong
// type keeps its default.
std::optional<OfferMsg> parse_offer_msg(std::span<const uint8_t> payload) {
  auto j = common::json_parse(as_text(payload));
  if (!j) return std::nullopt;
  OfferMsg m;
  if (!j->is_object()) return m;
  // Numbers that do not fit in 32 bits keep their low 32 bits through the cast in u32_member,
  // whereas count is clamped below.
  m.id = u32_member(*j, "id");
  m.offer = u32_member(*j, "offer");
  m.i = u32_member(*j, "i");
  // More files than an offer holds is the most it holds, not the count modulo 2^32 (2^42 is not 0).
  if (auto c = j->find("count"); c != j->end() && c->is_number_unsigned())
    m.count = static_cast<uint32_t>(std::min<uint64_t>(c->get<uint64_t>(), OFFER_LIMIT));
  // Only the exact string "image" marks a picture; any other kind, or none, means files.
  if (auto k = j->find("kind"); k != j->end() && k->is_string()) m.image = k->get<std::string>() == "image";
  if (auto r = j->find("reason"); r != j->end() && r->is_string()) m.reason = r->get<std::string>();
  if (auto f = j->find("files"); f != j->end() && f->is_array()) {
    // Entries past OFFER_LIMIT are ignored.
    for (size_t n = 0; n < f->size() && n < OFFER_LIMIT; ++n) {
      const auto& e = (*f)[n];
      std::string name;
      uint64_t size = 0;
      // An entry that is not an object still takes its slot, with an empty name and size 0, so
      // indexes stay aligned with the sender's list.
      if (e.is_object()) {
        if (auto it = e.find("name"); it != e.end() && it->is_string()) name = it->get<std::string>();
        if (auto it = e.find("size"); it != e.end() && it->is_number_unsigned()) size = it->get<uint64_t>();
      }
      m.files.emplace_back(transfer::safe_name(name), size);
    }
  }
  return m;
}

// Announces files by count only; the paths stay here, and names and sizes go out only in list
// answers.
void Peer::offer_files(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::filesystem::path> kept;
  for (const auto& p : paths) {
    struct stat st {};
    // lstat describes a link itself, not its target, so links are seen and refused like folders.
    if (::lstat(p.c_str(), &st) != 0) {
      diagf("буфер обмена: «{}» не предложен: {}", transfer::file_name_of(p), common::sys_text(errno));
    } else if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
      diagf("буфер обмена: «{}» не предложен: папки пока не передаются", transfer::file_name_of(p));
    } else if (!S_ISREG(st.st_mode)) {
      diagf("буфер обмена: «{}» не предложен: это не обычный файл", transfer::file_name_of(p));
    } else {
      kept.push_back(p);
    }
  }
  // With nothing left, this side's earlier offer is dropped and later requests for it are refused;
  // no message tells the peer.
  if (kept.empty()) {
    own_offer.reset();
    return;
  }
  const size_t n = kept.size();
  // Offer ids come from the same counter as outgoing item ids.
  const uint32_t id = ++id_seq;
  common::Json j = {{"count", n}, {"kind", "files"}};
  // The log line is written before the id is added, so it shows only the kind and the count.
  diagf("буфер обмена: предложено {}", common::json_dump(j));
  own_offer = {id, OfferItems{OfferItems::Files{std::move(kept)}}};
  j["id"] = id;
  send_json(*this, MsgTag::Offer, j);
}

void Peer::offer_image(Bytes png) {
  const uint32_t id = ++id_seq;
  common::Json j = {{"kind", "image"}};
  diagf("буфер обмена: предложено {}", common::json_dump(j));
  // The picture sits behind a shared pointer, so each queued request in on_request shares these
  // bytes instead of copying them.
  own_offer = {id, OfferItems{OfferItems::Image{std::make_shared<const Bytes>(std::move(png))}}};
  j["id"] = id;
  send_json(*this, MsgTag::Offer, j);
}

void Peer::on_offer(std::span<const uint8_t> payload) {
  auto m = parse_offer_msg(payload);
  if (!m) return;
  OfferKind kind{OfferKind::Image{}};
  // The count is clamped again here; parse_offer_msg has already capped it at OFFER_LIMIT.
  if (!m->image) kind = {OfferKind::Files{std::min(m->count, OFFER_LIMIT)}};
  const bool right = m->image ? allow_clipboard : allow_files;
  // A refused offer changes nothing: any earlier peer_offer and its clipboard placement stay in
  // place.
  if (!transfers_admitted() || !right || (!m->image && m->count == 0)) return;
  diagf("буфер обмена: на другом компьютере скопировано: {}", kind_text(kind));
  peer_offer = {m->id, kind};
  // The handle returned by win_paste::set is kept so that offer_gone can take the placement off
  // the local clipboard.
  paste_placement = win_paste::set(events, kind, m->id);
  notify(UiEvent{UiEvent::Offer{kind}});
}

void Peer::offer_gone() {
  if (!peer_offer) return;
  peer_offer.reset();
  // std::exchange empties paste_placement before clear runs, so the placement is cleared only
  // once.
  if (paste_placement) win_paste::clear(*std::exchange(paste_placement, std::nullopt));
  notify(UiEvent{UiEvent::OfferGone{}});
}

void Peer::list_offer(uint32_t offer, Sender<FileList> reply) {
  // The waiter is stored before asking. Several waiters for one offer are all answered by a single
  // list in on_list.
  list_waiters.emplace_back(offer, std::move(reply));
  send_json(*this, MsgTag::ListRequest, {{"offer", offer}});
}

// Always answers. When transfers are not admitted, the offer id does not match, or the right is
// off, the list is empty, so the requester's waiters are still released.
void Peer::on_list_request(std::span<const uint8_t> payload) {
  auto m = parse_offer_msg(payload);
  if (!m) return;
  FileList files;
  if (transfers_admitted() && own_offer && own_offer->first == m->offer) {
    if (auto* img = std::get_if<OfferItems::Image>(&own_offer->second.v)) {
      if (allow_clipboard) files.emplace_back(PICTURE_NAME, img->png->size());
    } else if (allow_files) {
      const auto& paths = std::get<OfferItems::Files>(own_offer->second.v).paths;
      for (size_t i = 0; i < paths.size() && i < OFFER_LIMIT; ++i) {
        struct stat st {};
        // Sizes are read at answer time; a file that can no longer be examined is listed with size
        // 0 and keeps its index.
        const uint64_t size = ::lstat(paths[i].c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        files.emplace_back(transfer::file_name_of(paths[i]), size);
      }
    }
  }
  write_clip(MsgTag::List, as_bytes(list_answer(m->offer, std::move(files))));
}

void Peer::on_list(std::span<const uint8_t> payload) {
  auto m = parse_offer_msg(payload);
  if (!m) return;
  // Every waiter for this offer gets a copy of the list and is removed; a list for an offer nobody
  // waits for is dropped.
  std::erase_if(list_waiters, [&](auto& w) {
    if (w.first != m->offer) return false;
    w.second.send(m->files);
    return true;
  });
}

void Peer::request_file(uint32_t offer, uint32_t index, PullTarget target) {
  // Targets queue per (offer, index), so repeated requests for one item are served oldest first.
  pulls[{offer, index}].push_back(std::move(target));
  send_json(*this, MsgTag::Request, {{"i", index}, {"offer", offer}});
}

std::optional<PullTarget> Peer::take_pull(OfferKey key) {
  auto it = pulls.find(key);
  if (it == pulls.end()) return std::nullopt;
  PullTarget t = std::move(it->second.front());
  it->second.pop_front();
  // Emptied keys are erased, so the map never holds an empty deque and front() above always has an
  // element.
  if (it->second.empty()) pulls.erase(it);
  return t;
}

void Peer::save_offer(const std::filesystem::path& folder) {
  if (!peer_offer) return;
  uint32_t count = 1;
  // A picture counts as one item at index 0; files are requested by every index up to the
  // announced count.
  if (auto* f = std::get_if<OfferKind::Files>(&peer_offer->second.v)) count = f->count;
  for (uint32_t i = 0; i < count; ++i)
    request_file(peer_offer->first, i, PullTarget{PullTarget::File{folder}});
}

void Peer::take_image() {
  if (!peer_offer || !std::holds_alternative<OfferKind::Image>(peer_offer->second.v)) return;
  request_file(peer_offer->first, 0, PullTarget{PullTarget::Clipboard{}});
}

void Peer::pull_stream(uint32_t offer, uint32_t index, uint64_t token, Sender<StreamMsg> reply) {
  // A stream for an offer that is not the current one fails at once, without asking the peer.
  if (!peer_offer || peer_offer->first != offer) {
    reply.send(StreamMsg{StreamMsg::Failed{}});
    return;
  }
  request_file(offer, index, PullTarget{PullTarget::Stream{std::move(reply), token}});
}

void Peer::cancel_pull(uint32_t offer, uint32_t index, uint64_t token) {
  if (auto it = pulls.find({offer, index}); it != pulls.end()) {
    auto& q = it->second;
    // Only the Stream target with this token is removed; other targets for the same item stay
    // queued.
    auto t = std::find_if(q.begin(), q.end(), [&](const PullTarget& p) {
      auto* s = std::get_if<PullTarget::Stream>(&p.v);
      return s && s->token == token;
    });
    if (t != q.end()) q.erase(t);  // the stream's sender goes without a message
    if (q.empty()) pulls.erase(it);
  }
  // If the item is already arriving into this very stream, the sender is told it was refused and
  // the partial file is dropped here.
  if (incoming && incoming->reply == OfferKey{offer, index}) {
    auto* s = std::get_if<FileSink::Stream>(&incoming->sink.v);
    if (s && s->token == token) {
      refuse_in(incoming->id, "отменено на том компьютере");
      drop_file_in("отменено");
    }
  }
}

void Peer::on_pull_fail(std::span<const uint8_t> payload) {
  auto m = parse_offer_msg(payload);
  if (!m) return;
  // Only the oldest target for the item is taken; a stream target is told it failed, and any other
  // kind is simply dropped.
  if (auto t = take_pull({m->offer, m->i})) {
    if (auto* s = std::get_if<PullTarget::Stream>(&t->v)) s->reply.send(StreamMsg{StreamMsg::Failed{}});
  }
  // The peer's reason passes through clean_label before it is shown; a missing reason gets a
  // default text.
  const std::string reason = identity::clean_label(m->reason.value_or("не удалось получить"));
  notify(UiEvent{UiEvent::TransferUpdate{Transfer{"Файл", {TransferState::Failed{reason}}, 0, 0, 0, true}}});
}

// Checks run in order and the first failing one picks the reason: offer id, admission, request
// limit, then the right and the item itself.
void Peer::on_request(std::span<const uint8_t> payload) {
  auto m = parse_offer_msg(payload);
  if (!m) return;
  std::string reason;
  std::optional<ClipOut> item;
  // Counts queued items that answer a request (reply set), so at most REQUEST_LIMIT pulls wait at
  // once; files the user sends do not count.
  const size_t requested =
      std::count_if(out_queue.begin(), out_queue.end(), [](const ClipOut& c) { return c.reply.has_value(); });
  if (!own_offer || own_offer->first != m->offer) {
    reason =
        transfers_admitted() ? "на том компьютере уже скопировано другое" : "подключение ещё не разрешено";
  } else if (!transfers_admitted()) {
    reason = "подключение ещё не разрешено";
  } else if (requested >= REQUEST_LIMIT) {
    reason = "слишком много запросов";
  } else if (auto* img = std::get_if<OfferItems::Image>(&own_offer->second.v)) {
    if (!allow_clipboard) {
      reason = "буфер обмена выключен на том компьютере";
    } else {
      item = ClipOut{.name = PICTURE_NAME, .source = {ClipSource::Bytes{img->png}}, .size = img->png->size()};
    }
  } else {
    const auto& paths = std::get<OfferItems::Files>(own_offer->second.v).paths;
    if (!allow_files) {
      reason = "передача файлов выключена на том компьютере";
    } else if (m->i >= paths.size()) {
      reason = "такого файла нет";
    } else if (auto f = transfer::open_for_sending(paths[m->i], false); !f) {
      // The offer never holds a link: a link put in its place meanwhile is not followed.
      reason = f.error();
    } else {
      // The file's identity from this check goes into the source, so open_source can tell when its
      // turn comes whether the path still names the same file.
      item = ClipOut{.name = transfer::file_name_of(paths[m->i]),
                     .source = {ClipSource::File{paths[m->i], f->id, false, {}}},
                     .size = f->size};
    }
  }
  if (!item) {
    diagf("файл не отдан: {}", reason);
    // The refusal echoes i and offer so the requester's take_pull finds the matching target.
    send_json(*this, MsgTag::PullFailed, {{"i", m->i}, {"offer", m->offer}, {"reason", reason}});
    return;
  }
  item->started = steady_clock::now();
  item->id = ++id_seq;
  // reply makes header_json add offer and i to the header, which lets the receiver match the
  // arriving item to its pull.
  item->reply = OfferKey{m->offer, m->i};
  diagf("файл: запрошен «{}», {} байт", item->name, item->size);
  push_out(std::move(*item));
}

// Only rights that were switched off are acted on; a right that was switched on withdraws nothing.
void Peer::rights_changed(bool clipboard_before, bool files_before) {
  if (clipboard_before && !allow_clipboard) {
    if (peer_offer && std::holds_alternative<OfferKind::Image>(peer_offer->second.v)) offer_gone();
    if (own_offer && std::holds_alternative<OfferItems::Image>(own_offer->second.v)) own_offer.reset();
  }
  if (files_before && !allow_files) {
    // Running transfers are aborted before the file offers on both sides are dropped.
    abort_transfers("передача файлов выключена");
    if (own_offer && std::holds_alternative<OfferItems::Files>(own_offer->second.v)) own_offer.reset();
    if (peer_offer && std::holds_alternative<OfferKind::Files>(peer_offer->second.v)) offer_gone();
  }
}

}  // namespace tav_engine
