#pragma once
// Datagrams to and from a UDP socket in batches: one system call moves many datagrams
// (sendmmsg, recvmmsg), and a run of equal-sized datagrams to one destination travels through the
// system's network stack as one (UDP segmentation offload) and leaves as separate datagrams again.
// At data-channel rates the fixed cost per call and per datagram, not the copying, is what a
// datagram at a time pays most for.
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tav_engine/result.h"
#include "tav_rtc/addr.h"

namespace tav_engine::net {

// Datagrams gathered for one socket, sent in order. The socket stays the caller's.
class SendBatch {
 public:
  static constexpr size_t kMaxBatch = 64;
  // One offloaded run: at most this many datagrams and this many bytes (within what every kernel
  // with the offload takes).
  static constexpr size_t kMaxRun = 64;
  static constexpr size_t kMaxRunBytes = 65000;

  explicit SendBatch(int fd) : fd_(fd) {}
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Copies the datagram in; a full batch is sent at once.
  void push(const tav_rtc::Addr& destination, std::span<const uint8_t> bytes);
  // Sends what was gathered. A datagram the system refuses (no route, too large, a full
  // non-blocking socket) is dropped as the network would drop it; the rest still go, in order.
  // Returns the number dropped.
  size_t flush();
  size_t size() const { return count_; }
  int fd() const { return fd_; }
  // Whether runs are still offloaded: off after the system refused an offloaded run (a route
  // through a device without checksum offload), which is then sent datagram by datagram.
  bool offloading() const { return offload_; }

 private:
  struct Entry {
    sockaddr_storage to;
    socklen_t to_len;
    size_t offset, length;
  };
  // The number of datagrams from `first` on that can travel as one offloaded run.
  size_t run_length(size_t first) const;
  int fd_;
  bool offload_ = true;
  std::array<Entry, kMaxBatch> entries_;
  size_t count_ = 0;
  std::vector<uint8_t> bytes_;  // the gathered datagrams, back to back
};

// Asks the system to hand runs of datagrams that arrived back to back from one sender as one
// (UDP receive offload); a RecvBatch made with `coalesced` splits them again. False when the
// system does not offer it.
bool receive_coalesced(int fd);

// Room for the datagrams that one call reads: up to kMaxBatch of at most `max_datagram` bytes
// each, or with `coalesced` up to kMaxCoalesced runs of up to 64 KiB each.
class RecvBatch {
 public:
  static constexpr size_t kMaxBatch = 64;
  static constexpr size_t kMaxCoalesced = 16;

  struct Datagram {
    tav_rtc::Addr source;
    std::span<const uint8_t> bytes;
  };

  // Datagrams longer than `max_datagram` are dropped whole: a cut datagram is garbage.
  explicit RecvBatch(size_t max_datagram = 2048, bool coalesced = false);
  RecvBatch(const RecvBatch&) = delete;
  RecvBatch& operator=(const RecvBatch&) = delete;

  // Reads what waits on the socket. A blocking socket waits for the first datagram only (and
  // for its receive time-out, if one is set). Fails with the system's error when nothing was
  // read (EAGAIN, EINTR, ...: see `last_errno`).
  Result<size_t> read(int fd);
  // The datagrams of the last read, in arrival order, without the dropped ones.
  std::span<const Datagram> datagrams() const { return received_; }
  // The number of datagrams the last read dropped (too long, unknown address family).
  size_t dropped() const { return dropped_; }
  int last_errno() const { return errno_; }

 private:
  size_t max_datagram_, slot_, slots_;
  std::vector<uint8_t> buffer_;
  std::array<sockaddr_storage, kMaxBatch> sources_;
  std::vector<Datagram> received_;
  size_t dropped_ = 0;
  int errno_ = 0;
};

}  // namespace tav_engine::net
