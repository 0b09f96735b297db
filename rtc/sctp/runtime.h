#pragma once
// usrsctp is one stack per process. This is the one place that initialises it (thread-less), keeps the
// mailbox of every registered association, and advances its timers.
#include <netinet/in.h>
#include <usrsctp.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "tav_rtc/spare_buffers.h"

namespace tav_rtc::sctp {

using Instant = std::chrono::steady_clock::time_point;

// What usrsctp hands to one association, from whichever thread called into it.
struct Mailbox {
  // A message (or part) or notification: its bytes lie in `received` at `offset`.
  struct Received {
    size_t offset, length;
    sctp_rcvinfo info;
    int flags;
    std::span<const uint8_t> in(const std::vector<uint8_t>& received) const {
      return std::span(received).subspan(offset, length);
    }
  };
  std::mutex mu;
  std::deque<std::vector<uint8_t>> out;    // packets to send over DTLS
  SpareBuffers spare{64, SIZE_MAX, 2048};  // buffers of packets already taken, for the next ones
  std::deque<Received> in;                 // messages (or parts) and notifications, in order
  // Their bytes, one after the other. usrsctp allocates a buffer for each message it hands over;
  // that buffer is released as soon as its bytes are here, before the message gets a buffer of
  // its own, so that one large message never needs two allocations at once (with two, glibc
  // gave the top of its heap back to the system and took it again for every message, at the
  // price of a page-table flush on every processor).
  std::vector<uint8_t> received;
  std::optional<uint32_t> send_space;  // free send-buffer bytes, as last reported
};

class Runtime {
 public:
  static Runtime& get();  // initialises usrsctp on first use; never torn down

  // The id doubles as the AF_CONN address and the socket's ulp_info.
  uintptr_t add(std::shared_ptr<Mailbox> box);
  void remove(uintptr_t id);
  std::shared_ptr<Mailbox> find(uintptr_t id);

  // Runs usrsctp's timers by the time passed since the previous call from any association.
  void advance(Instant now);

 private:
  Runtime();
  std::shared_mutex registry_mu_;
  std::unordered_map<uintptr_t, std::shared_ptr<Mailbox>> registry_;
  uintptr_t next_id_ = 1;

  std::mutex clock_mu_;
  std::optional<Instant> last_;
  std::chrono::nanoseconds carry_{0};
};

}  // namespace tav_rtc::sctp
