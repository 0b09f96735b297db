// Offers' lists and pulls as the paste side asks the session for them.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

#include "tav_engine/clipboard/picture.h"
#include "tav_engine/win_paste/paste.h"

namespace tav_engine::win_paste {
namespace {

std::atomic<uint64_t> g_tokens{0};

// Cuts to at most `max` bytes without splitting a UTF-8 character.
std::string cut_utf8(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

// A name from the peer as one file name of a folder: no separators, no "." or "..", not too long,
// and unique within the offer.
FileList usable_names(FileList list) {
  std::set<std::string> seen;
  for (auto& [name, size] : list) {
    for (char& c : name)
      if (c == '/' || c == '\0') c = '_';
    if (name.empty() || name == "." || name == "..") name = "_" + name;
    name = cut_utf8(std::move(name), 240);
    std::string unique = name;
    for (int n = 2; !seen.insert(unique).second; ++n) unique = name + " (" + std::to_string(n) + ")";
    name = std::move(unique);
  }
  return list;
}

}  // namespace

std::expected<FileList, int> Offer::list() {
  std::unique_lock lock(mu_);
  // Another reader is fetching: its answer serves both.
  if (!cv_.wait_for(lock, list_wait_, [&] { return !fetching_; })) return std::unexpected(EIO);
  if (list_) return *list_;
  fetching_ = true;
  lock.unlock();
  auto [reply, answers] = make_chan<FileList>();
  std::optional<FileList> got;
  if (tx_.send(Ev{Ev::ListOffer{id_, std::move(reply)}})) {
    if (auto r = answers.recv_for(list_wait_)) got = std::move(*r);
  }
  lock.lock();
  fetching_ = false;
  cv_.notify_all();
  if (!got || got->empty()) return std::unexpected(EIO);
  list_ = usable_names(std::move(*got));
  return *list_;
}

Pull::Pull(EvSender tx, uint32_t offer, uint32_t index, uint64_t size, Wait read_wait)
    : tx_(std::move(tx)),
      offer_(offer),
      index_(index),
      size_(size),
      token_(++g_tokens),
      read_wait_(read_wait) {}

Pull::~Pull() {
  if (rx_ && !done_) tx_.send(Ev{Ev::CancelPull{offer_, index_, token_}});
}

std::expected<size_t, int> Pull::read(uint8_t* out, size_t n, uint64_t offset) {
  return read(out, n, offset, Clock::time_point::max());
}

std::expected<size_t, int> Pull::read(uint8_t* out, size_t n, uint64_t offset, Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  deadline = std::min(deadline, Clock::now() + read_wait_);
  if (offset != pos_) return std::unexpected(ESPIPE);
  if (!rx_ && !done_ && !failed_) {
    auto [reply, pieces] = make_chan<StreamMsg>();
    if (!tx_.send(Ev{Ev::PullStream{offer_, index_, std::move(reply), token_}})) return std::unexpected(EIO);
    rx_ = std::move(pieces);
  }
  size_t got = 0;
  while (got < n) {
    if (chunk_pos_ == chunk_.size()) {
      if (done_ || failed_) break;
      auto m = rx_->recv_until(deadline);
      if (!m && m.error() == RecvError::Timeout) {
        // Out of time: the read fails, even with some bytes in hand. Handing them out as a short
        // read would look like the end of the file to many programs.
        failed_ = true;
        return std::unexpected(EIO);
      }
      if (!m) {
        failed_ = true;  // the session dropped the pull
        break;
      }
      if (auto* d = std::get_if<StreamMsg::Data>(&m->v)) {
        chunk_ = std::move(d->bytes);
        chunk_pos_ = 0;
      } else if (std::holds_alternative<StreamMsg::End>(m->v)) {
        done_ = true;
        // Fewer bytes than listed: the file was cut short, which the reader must learn.
        if (pos_ + got < size_) failed_ = true;
      } else {
        failed_ = true;
      }
      continue;
    }
    const size_t k = std::min(n - got, chunk_.size() - chunk_pos_);
    std::memcpy(out + got, chunk_.data() + chunk_pos_, k);
    chunk_pos_ += k;
    got += k;
  }
  pos_ += got;
  if (got == 0 && failed_) return std::unexpected(EIO);
  return got;
}

Result<Bytes> pull_all(const EvSender& tx, uint32_t offer, uint32_t index, size_t limit, Wait wait,
                       Wait read_wait) {
  Pull p(tx, offer, index, 0, read_wait);
  const auto deadline = Pull::Clock::now() + wait;
  Bytes all;
  uint8_t buf[65536];
  for (;;) {
    // A peer that trickles the bytes in is given up on as well (the pull is cancelled with `p`).
    if (Pull::Clock::now() >= deadline) return fail("не получено вовремя");
    auto n = p.read(buf, sizeof buf, all.size(), deadline);
    if (!n) return fail("не удалось получить");
    if (*n == 0) return all;
    if (all.size() + *n > limit) return fail("слишком большой");
    all.insert(all.end(), buf, buf + *n);
  }
}

Result<Bytes> served_picture(std::span<const uint8_t> png) {
  auto picture = clipboard::decode_png(png);
  if (!picture) return fail(picture.error());
  return clipboard::encode_png(*picture);
}

}  // namespace tav_engine::win_paste
