#include "tav_rtc/rtp/video_buffer.h"

#include <algorithm>

#include "tav_rtc/rtp/h264.h"

namespace tav_rtc::rtp {

bool VideoBuffer::insert(uint64_t seq, uint64_t rtp_time, bool marker, uint8_t payload_type,
                         std::span<const uint8_t> payload, Instant arrival) {
  if (next_ && seq < *next_) return false;
  auto [it, fresh] = packets_.try_emplace(seq);
  if (!fresh) return false;
  it->second = Stored{rtp_time, marker, payload_type, arrival, {payload.begin(), payload.end()}};
  bytes_ += payload.size();
  return true;
}

void VideoBuffer::erase(std::map<uint64_t, Stored>::iterator first,
                        std::map<uint64_t, Stored>::iterator last) {
  for (auto p = first; p != last; ++p) bytes_ -= p->second.payload.size();
  packets_.erase(first, last);
}

bool VideoBuffer::over_capacity() const {
  return packets_.size() > capacity_ || bytes_ > kMaxBytes;
}

void VideoBuffer::give_up(uint64_t missing) {
  broken_ = true;
  stall_since_.reset();
  // Skip to the first packet after the gap that begins a picture of its own.
  for (auto it = packets_.upper_bound(missing); it != packets_.end(); ++it) {
    auto prev = packets_.find(it->first - 1);
    bool same_unit =
        prev != packets_.end() && !prev->second.marker && prev->second.rtp_time == it->second.rtp_time;
    if (!same_unit && h264::starts_picture(it->second.payload)) {
      next_ = it->first;
      erase(packets_.begin(), it);
      return;
    }
  }
  // Nothing yet that starts a picture: drop everything; what follows is checked when it comes.
  next_ = packets_.empty() ? missing + 1 : packets_.rbegin()->first + 1;
  erase(packets_.begin(), packets_.end());
}

std::optional<AssembledUnit> VideoBuffer::pop(Instant now, Instant give_up_before) {
  for (;;) {
    if (packets_.empty()) return std::nullopt;
    if (!next_) {
      // The stream's first unit: start at a picture, or wait a little for one that came reordered.
      auto first = packets_.begin();
      if (!h264::starts_picture(first->second.payload)) {
        if (!stall_since_) stall_since_ = now;
        if (*stall_since_ < give_up_before || over_capacity()) {
          give_up(first->first - 1);
          broken_ = false;  // nothing was handed out yet: no gap to report
          continue;
        }
        return std::nullopt;
      }
      next_ = first->first;
    }
    // Padding-only packets between units carry nothing.
    for (auto p = packets_.find(*next_); p != packets_.end() && p->second.payload.empty();
         p = packets_.find(*next_)) {
      erase(p, std::next(p));
      ++*next_;
    }
    if (packets_.empty()) return std::nullopt;
    // Walk the unit that starts at next_.
    uint64_t s = *next_;
    auto it = packets_.find(s);
    std::optional<uint64_t> missing;
    uint64_t last = 0;
    bool complete = false;
    if (it == packets_.end()) {
      missing = s;
    } else {
      const uint64_t ts = it->second.rtp_time;
      // Packets up to the hole seen by the last walk of this unit are known: go on from there, so
      // that a unit of n packets costs n steps, not n squared.
      if (walked_unit_ == *next_) s = walked_to_;
      for (;; ++s) {
        auto p = packets_.find(s);
        if (p == packets_.end()) {
          missing = s;
          walked_unit_ = *next_;
          walked_to_ = s;
          break;
        }
        if (p->second.rtp_time != ts) {  // the next unit began without a marker on this one
          complete = true;
          last = s - 1;
          break;
        }
        if (p->second.marker) {
          complete = true;
          last = s;
          break;
        }
      }
    }
    if (!complete) {
      const bool later = packets_.rbegin()->first > *missing;
      if (!later) {
        stall_since_.reset();
        return std::nullopt;  // the rest of the unit is still on its way
      }
      // The hole has been known since the packet behind it arrived, not since this walk reached
      // it: units queued up behind an earlier gap would otherwise each wait the whole delay again,
      // and a buffer that fell behind would never catch up with what arrives.
      if (!stall_since_) stall_since_ = std::min(now, packets_.upper_bound(*missing)->second.arrival);
      if (*stall_since_ < give_up_before || over_capacity()) {
        give_up(*missing);
        continue;
      }
      return std::nullopt;
    }
    stall_since_.reset();
    std::vector<std::span<const uint8_t>> payloads;
    auto first = packets_.find(*next_), end = packets_.upper_bound(last);
    for (auto p = first; p != end; ++p) payloads.push_back(p->second.payload);
    auto unit = h264::depacketize(payloads);
    AssembledUnit out;
    if (unit) {
      out.rtp_time = first->second.rtp_time;
      out.payload_type = first->second.payload_type;
      out.arrival = std::prev(end)->second.arrival;
      out.keyframe = unit->keyframe;
      out.annexb = std::move(unit->annexb);
      out.contiguous = !broken_;
      broken_ = false;
    } else {
      broken_ = true;
    }
    erase(first, end);
    next_ = last + 1;
    if (unit) return out;
  }
}

}  // namespace tav_rtc::rtp
