#pragma once
// Receive buffer of one video stream: holds RTP packets by extended sequence number and hands out
// whole H.264 access units in order. A missing packet holds the units behind it back (so that a
// retransmission can fill it) until the caller gives it up; the unit it broke is then skipped and
// the next one handed out is marked as not contiguous.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "tav_rtc/types.h"

namespace tav_rtc::rtp {

struct AssembledUnit {
  uint64_t rtp_time = 0;  // extended
  uint8_t payload_type = 0;
  bool contiguous = true;
  bool keyframe = false;
  Instant arrival{};  // arrival of the packet that completed it
  std::vector<uint8_t> annexb;
};

class VideoBuffer {
 public:
  // Held packets beyond `capacity` or kMaxBytes of payload give the oldest gap up at once.
  static constexpr size_t kMaxBytes = 8 << 20;
  explicit VideoBuffer(size_t capacity = 4096) : capacity_(capacity) {}

  // Keeps a packet; false when it is late (behind what was handed out) or a duplicate.
  bool insert(uint64_t seq, uint64_t rtp_time, bool marker, uint8_t payload_type,
              std::span<const uint8_t> payload, Instant arrival);

  // The next complete unit. A gap known since before `give_up_before` (a later packet arrived
  // then), or a buffer over capacity, is given up first.
  std::optional<AssembledUnit> pop(Instant now, Instant give_up_before);

  // Since when a gap holds units back (for the caller's timer); nullopt when none does.
  std::optional<Instant> stalled_since() const { return stall_since_; }
  // The sequence number handed out next (packets below it are no longer wanted).
  std::optional<uint64_t> next_sequence() const { return next_; }
  size_t size() const { return packets_.size(); }

 private:
  struct Stored {
    uint64_t rtp_time;
    bool marker;
    uint8_t payload_type;
    Instant arrival;
    std::vector<uint8_t> payload;
  };
  void give_up(uint64_t missing);
  void erase(std::map<uint64_t, Stored>::iterator first, std::map<uint64_t, Stored>::iterator last);
  bool over_capacity() const;

  size_t capacity_;
  size_t bytes_ = 0;
  std::map<uint64_t, Stored> packets_;
  std::optional<uint64_t> next_;
  std::optional<Instant> stall_since_;
  bool broken_ = false;
  // Where the last walk of the unit starting at walked_unit_ found its first missing packet.
  std::optional<uint64_t> walked_unit_;
  uint64_t walked_to_ = 0;
};

}  // namespace tav_rtc::rtp
