#pragma once
// Datagrams to and from a UDP socket in batches: one system call moves many datagrams
// (sendmmsg, recvmmsg). At data-channel rates the fixed cost of a call, not the copying, is what
// a datagram at a time pays most for.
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

 private:
  struct Entry {
    sockaddr_storage to;
    socklen_t to_len;
    size_t offset, length;
  };
  int fd_;
  std::array<Entry, kMaxBatch> entries_;
  size_t count_ = 0;
  std::vector<uint8_t> bytes_;  // the gathered datagrams, back to back
};

// Room for up to kMaxBatch received datagrams of at most `slot` bytes each, filled by one call.
class RecvBatch {
 public:
  static constexpr size_t kMaxBatch = 64;

  struct Datagram {
    tav_rtc::Addr source;
    std::span<const uint8_t> bytes;
  };

  // Datagrams longer than `slot` are dropped whole: a cut datagram is garbage.
  explicit RecvBatch(size_t slot = 2048);
  RecvBatch(const RecvBatch&) = delete;
  RecvBatch& operator=(const RecvBatch&) = delete;

  // Reads what waits on the socket, at most kMaxBatch datagrams. A blocking socket waits for the
  // first one only (and for its receive time-out, if one is set). Fails with the system's error
  // when nothing was read (EAGAIN, EINTR, ...: see `last_errno`).
  Result<size_t> read(int fd);
  // The datagrams of the last read, in arrival order, without the dropped ones.
  std::span<const Datagram> datagrams() const { return {received_.data(), received_count_}; }
  // The number of datagrams the last read dropped (too long, unknown address family).
  size_t dropped() const { return dropped_; }
  int last_errno() const { return errno_; }

 private:
  size_t slot_;
  std::vector<uint8_t> buffer_;
  std::array<sockaddr_storage, kMaxBatch> sources_;
  std::array<Datagram, kMaxBatch> received_;
  size_t received_count_ = 0;
  size_t dropped_ = 0;
  int errno_ = 0;
};

}  // namespace tav_engine::net
