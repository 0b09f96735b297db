#pragma once
// The session's UDP socket and the thread that reads it.
#include <atomic>
#include <thread>

#include "tav_engine/result.h"
#include "tav_engine/session/ev.h"
#include "tav_rtc/addr.h"

namespace tav_engine {

class UdpSocket {
 public:
  // A socket bound to 0.0.0.0 on a port chosen by the system.
  static Result<UdpSocket> bind_any();
  UdpSocket(UdpSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UdpSocket& operator=(UdpSocket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~UdpSocket();

  int fd() const { return fd_; }
  Result<uint16_t> port() const;
  // Sends one datagram; failures are the caller's to ignore.
  bool send_to(const tav_rtc::Addr& dest, std::span<const uint8_t> bytes) const;
  // Blocking reads from now on (the relay exchange may have left a time-out).
  void clear_timeout() const;

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The address this computer uses towards `remote` (a connected probe socket, never sent on).
Result<tav_rtc::Addr> local_address_towards(const tav_rtc::Addr& remote);

// Reads datagrams from a duplicate of the socket and posts each as Ev::Udp until it is stopped
// or the session is gone. The destructor stops and joins it.
class UdpReceiver {
 public:
  // A datagram that finds this many events already waiting in the session's channel is dropped:
  // a flooding sender costs bounded memory, and the network drops what a busy loop cannot take.
  static constexpr size_t MAX_QUEUED = 4096;

  static Result<std::unique_ptr<UdpReceiver>> start(const UdpSocket& socket, EvSender events);
  ~UdpReceiver();
  uint64_t dropped() const { return dropped_.load(); }

 private:
  UdpReceiver() = default;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace tav_engine
