#include "tav_engine/net/datagrams.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace tav_engine::net {

void SendBatch::push(const tav_rtc::Addr& destination, std::span<const uint8_t> bytes) {
  if (count_ == kMaxBatch) flush();
  Entry& e = entries_[count_++];
  e.to_len = destination.to_sockaddr(e.to);
  e.offset = bytes_.size();
  e.length = bytes.size();
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

size_t SendBatch::flush() {
  if (count_ == 0) return 0;
  std::array<iovec, kMaxBatch> iov;
  std::array<mmsghdr, kMaxBatch> msgs{};
  for (size_t i = 0; i < count_; ++i) {
    Entry& e = entries_[i];
    iov[i] = {bytes_.data() + e.offset, e.length};
    msgs[i].msg_hdr.msg_name = &e.to;
    msgs[i].msg_hdr.msg_namelen = e.to_len;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  size_t done = 0, dropped = 0;
  while (done < count_) {
    int n = ::sendmmsg(fd_, msgs.data() + done, static_cast<unsigned>(count_ - done), MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // The datagram at `done` was refused: the system reports its error and sends none after it.
      ++done;
      ++dropped;
    }
  }
  count_ = 0;
  bytes_.clear();
  return dropped;
}

RecvBatch::RecvBatch(size_t slot) : slot_(slot), buffer_(slot * kMaxBatch) {}

Result<size_t> RecvBatch::read(int fd) {
  std::array<iovec, kMaxBatch> iov;
  std::array<mmsghdr, kMaxBatch> msgs{};
  for (size_t i = 0; i < kMaxBatch; ++i) {
    iov[i] = {buffer_.data() + i * slot_, slot_};
    msgs[i].msg_hdr.msg_name = &sources_[i];
    msgs[i].msg_hdr.msg_namelen = sizeof sources_[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  received_count_ = dropped_ = 0;
  // MSG_WAITFORONE: a blocking socket waits for the first datagram, then takes what is there.
  int n = ::recvmmsg(fd, msgs.data(), kMaxBatch, MSG_WAITFORONE, nullptr);
  if (n < 0) {
    errno_ = errno;
    return fail(std::strerror(errno_));
  }
  errno_ = 0;
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    const msghdr& h = msgs[i].msg_hdr;
    auto source = tav_rtc::Addr::from_sockaddr(reinterpret_cast<const sockaddr*>(&sources_[i]));
    if ((h.msg_flags & MSG_TRUNC) != 0 || msgs[i].msg_len > slot_ || !source) {
      ++dropped_;
      continue;
    }
    received_[received_count_++] = {*source, {buffer_.data() + i * slot_, msgs[i].msg_len}};
  }
  return received_count_;
}

}  // namespace tav_engine::net
