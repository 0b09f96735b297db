/*
 * Sends UDP datagrams in batches with sendmmsg and receives them with recvmmsg. Consecutive
 * equal-size datagrams to one destination can be joined into one segmented message (UDP_SEGMENT).
 * Reads the kernel has coalesced (UDP_GRO) are split back into datagrams. SendBatch copies
 * payloads into one buffer so that a run is one iovec. RecvBatch reuses fixed slots of one buffer,
 * so the views read() returns last only until the next read.
 */
#include "tav_engine/net/datagrams.h"

#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tav_engine/common/sys_error.h"

namespace tav_engine::net {

void SendBatch::push(const tav_rtc::Addr& destination, std::span<const uint8_t> bytes) {
  // A full batch is sent before the new entry is taken, so entries_ is never overrun.
  if (count_ == kMaxBatch) flush();
  Entry& e = entries_[count_++];
  e.to_len = destination.to_sockaddr(e.to);
  // Entries keep offsets, not pointers, because bytes_ may reallocate as it grows.
  e.offset = bytes_.size();
  e.length = bytes.size();
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

size_t SendBatch::run_length(size_t first) const {
  const Entry& head = entries_[first];
  size_t n = 1, bytes = head.length;
  // An empty datagram always goes alone: a segment size of 0 cannot describe a run.
  if (head.length == 0) return 1;
  // Equal sizes to one destination; the last datagram of a run may be shorter.
  for (size_t i = first + 1; i < count_ && n < kMaxRun; ++i) {
    const Entry& e = entries_[i];
    // Example: lengths 1200, 1200, 800, 1200 to one address give a run of 3, because the shorter
    // 800 joins the run and then ends it.
    if (e.length == 0 || e.length > head.length || bytes + e.length > kMaxRunBytes ||
        e.to_len != head.to_len || std::memcmp(&e.to, &head.to, e.to_len) != 0)
      break;
    ++n;
    bytes += e.length;
    if (e.length < head.length) break;
  }
  return n;
}

size_t SendBatch::flush() {
  struct Message {
    size_t first, count;
  };
  constexpr size_t kControl = CMSG_SPACE(sizeof(uint16_t));
  std::array<Message, kMaxBatch> groups;
  std::array<iovec, kMaxBatch> iov;
  std::array<mmsghdr, kMaxBatch> msgs;
  alignas(cmsghdr) std::array<std::array<char, kControl>, kMaxBatch> control;
  size_t next = 0, dropped = 0;  // `next`: the first datagram neither sent nor dropped
  while (next < count_) {
    size_t count = 0;
    // The entries of a run were pushed one after another, so their bytes are contiguous and one
    // iovec from the first offset to the last end covers them.
    for (size_t i = next; i < count_; i += groups[count++].count) {
      groups[count] = {i, offload_ ? run_length(i) : 1};
      const Entry& e = entries_[i];
      const Entry& last = entries_[i + groups[count].count - 1];
      iov[count] = {bytes_.data() + e.offset, last.offset + last.length - e.offset};
      msgs[count] = {};
      msghdr& h = msgs[count].msg_hdr;
      h.msg_name = const_cast<sockaddr_storage*>(&e.to);
      h.msg_namelen = e.to_len;
      h.msg_iov = &iov[count];
      h.msg_iovlen = 1;
      // Only a message of several datagrams carries the segment size; the kernel cuts it into
      // pieces of e.length, the last possibly shorter.
      if (groups[count].count > 1) {
        h.msg_control = control[count].data();
        h.msg_controllen = kControl;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto segment = static_cast<uint16_t>(e.length);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
    }
    int n = ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (n > 0) {
      // sendmmsg returns how many messages went; sending resumes at the first group not sent, or
      // finishes.
      next = static_cast<size_t>(n) < count ? groups[n].first : count_;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The first message was refused: the system reports its error and sends none after it.
    if (groups[0].count > 1 &&
        (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
      offload_ = false;  // sent again one by one
      continue;
    }
    // Any other refusal, or a return of 0, drops the first message, counting every datagram of its
    // run.
    next += groups[0].count;
    dropped += groups[0].count;
  }
  // The batch is emptied whatever was dropped, so the next push starts at offset 0.
  count_ = 0;
  bytes_.clear();
  return dropped;
}

bool receive_coalesced(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

RecvBatch::RecvBatch(size_t max_datagram, bool coalesced)
    : max_datagram_(max_datagram),
      slot_(coalesced ? 65536 : max_datagram),
      slots_(coalesced ? kMaxCoalesced : kMaxBatch),
      buffer_(slot_ * slots_) {
  received_.reserve(kMaxBatch);
}

Result<size_t> RecvBatch::read(int fd) {
  constexpr size_t kControl = CMSG_SPACE(sizeof(int));
  std::array<iovec, kMaxBatch> iov;
  std::array<mmsghdr, kMaxBatch> msgs{};
  alignas(cmsghdr) std::array<std::array<char, kControl>, kMaxBatch> control;
  // Only slots_ headers are filled, and recvmmsg is told that many.
  for (size_t i = 0; i < slots_; ++i) {
    iov[i] = {buffer_.data() + i * slot_, slot_};
    msghdr& h = msgs[i].msg_hdr;
    h.msg_name = &sources_[i];
    h.msg_namelen = sizeof sources_[i];
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    h.msg_control = control[i].data();
    h.msg_controllen = kControl;
  }
  received_.clear();
  dropped_ = 0;
  // MSG_WAITFORONE: a blocking socket waits for the first datagram, then takes what is there.
  int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(slots_), MSG_WAITFORONE, nullptr);
  if (n < 0) {
    errno_ = errno;
    return fail(common::sys_text(errno_));
  }
  errno_ = 0;
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    msghdr& h = msgs[i].msg_hdr;
    auto source = tav_rtc::Addr::from_sockaddr(reinterpret_cast<const sockaddr*>(&sources_[i]));
    size_t length = msgs[i].msg_len;
    // A coalesced run says the size of its datagrams; every one but the last has that size.
    size_t segment = length;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        // With no positive GRO size the whole read is one datagram.
        if (size > 0) segment = static_cast<size_t>(size);
      }
    }
    // A truncated read or an unreadable source loses the whole slot, counted once even if it held
    // several datagrams.
    if ((h.msg_flags & MSG_TRUNC) != 0 || !source) {
      ++dropped_;
      continue;
    }
    const uint8_t* data = buffer_.data() + i * slot_;
    // Example: length 3000 with segment 1200 yields 1200, 1200 and 600. The condition lets an
    // empty datagram through once.
    for (size_t off = 0; off < length || (length == 0 && off == 0); off += segment) {
      const size_t size = std::min(segment, length - off);
      if (size > max_datagram_)
        ++dropped_;
      else
        received_.push_back({*source, {data + off, size}});
      // Segment is 0 only for an empty read; without this break, off would never advance.
      if (segment == 0) break;
    }
  }
  return received_.size();
}

}  // namespace tav_engine::net
