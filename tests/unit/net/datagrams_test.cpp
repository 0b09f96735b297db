// Batched datagram I/O over real loopback sockets: nothing lost, reordered, cut or mixed up
// between destinations, and a refused or oversized datagram costs only itself.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "tav_engine/net/datagrams.h"

using namespace tav_engine::net;
using tav_rtc::Addr;

namespace {

struct Socket {
  int fd = -1;
  Addr addr;
  explicit Socket(bool nonblocking = true) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    addr = *Addr::from_sockaddr(reinterpret_cast<sockaddr*>(&bound));
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// A datagram that says who it is: its number in the first bytes, then a pattern from it.
std::vector<uint8_t> datagram(uint32_t number, size_t size) {
  std::vector<uint8_t> d(size);
  for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(i < 4 ? number >> (8 * i) : number * 31 + i);
  return d;
}

// Reads until `count` datagrams arrived (or a generous bound passed), in arrival order.
std::vector<std::vector<uint8_t>> receive(const Socket& s, size_t count, RecvBatch& batch,
                                          std::vector<Addr>* sources = nullptr) {
  std::vector<std::vector<uint8_t>> got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < count && std::chrono::steady_clock::now() < until) {
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (!batch.read(s.fd)) continue;
    for (const auto& d : batch.datagrams()) {
      got.emplace_back(d.bytes.begin(), d.bytes.end());
      if (sources) sources->push_back(d.source);
    }
  }
  return got;
}

}  // namespace

// Runs of equal-sized datagrams (offloaded as one), broken by other sizes and by a change of
// destination, read by a plain receiver and by one that takes coalesced runs.
TEST(Datagrams, ManyBatchesToTwoDestinationsArriveWholeAndInOrder) {
  for (bool coalesced : {false, true}) {
    SCOPED_TRACE(coalesced ? "coalesced" : "plain");
    Socket from, a, b;
    ASSERT_GE(b.fd, 0);
    if (coalesced) {
      ASSERT_TRUE(receive_coalesced(a.fd));
      ASSERT_TRUE(receive_coalesced(b.fd));
    }
    SendBatch out(from.fd);
    std::map<int, std::vector<std::vector<uint8_t>>> sent;
    const size_t sizes[] = {4, 5, 13, 1200, 1500, 600, 2048};
    for (uint32_t i = 0; i < 7 * SendBatch::kMaxBatch + 7; ++i) {
      // Long runs of 1199 bytes ending in a short one, then stretches of mixed sizes.
      size_t size = (i / 100) % 2 == 0 ? (i % 100 == 99 ? 300 : 1199) : sizes[i % std::size(sizes)];
      auto d = datagram(i, size);
      const Socket& to = (i / 30) % 3 == 0 ? b : a;
      out.push(to.addr, d);
      sent[to.fd].push_back(std::move(d));
      if (i % 150 == 149) {
        EXPECT_EQ(out.flush(), 0u);
      }
    }
    EXPECT_EQ(out.flush(), 0u);
    EXPECT_EQ(out.size(), 0u);
    EXPECT_TRUE(out.offloading());
    for (const Socket* s : {&a, &b}) {
      RecvBatch in(2048, coalesced);
      std::vector<Addr> sources;
      auto got = receive(*s, sent[s->fd].size(), in, &sources);
      ASSERT_EQ(got.size(), sent[s->fd].size());
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], sent[s->fd][i]) << "datagram " << i;
        ASSERT_EQ(sources[i], from.addr);
      }
    }
  }
}

TEST(Datagrams, ARefusedDatagramCostsOnlyItself) {
  Socket from, to;
  SendBatch out(from.fd);
  // An IPv6 destination on an IPv4 socket and a datagram larger than UDP allows, among good ones.
  const Addr v6 = *Addr::parse("[::1]:9");
  out.push(v6, datagram(100, 10));
  out.push(to.addr, datagram(0, 100));
  out.push(to.addr, datagram(101, 70000));
  out.push(to.addr, datagram(1, 100));
  out.push(v6, datagram(102, 10));
  EXPECT_EQ(out.flush(), 3u);
  out.push(to.addr, datagram(2, 100));  // the batch is usable afterwards
  EXPECT_EQ(out.flush(), 0u);
  RecvBatch in;
  auto got = receive(to, 3, in);
  ASSERT_EQ(got.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], datagram(i, 100));
}

TEST(Datagrams, ADatagramLongerThanTheLimitIsDroppedWhole) {
  for (bool coalesced : {false, true}) {
    SCOPED_TRACE(coalesced ? "coalesced" : "plain");
    Socket from, to;
    if (coalesced) {
      ASSERT_TRUE(receive_coalesced(to.fd));
    }
    SendBatch out(from.fd);
    // The long ones once alone and once as a run of equal sizes.
    const std::pair<uint32_t, size_t> sent[] = {{0, 512}, {7, 513}, {1, 512}, {2, 512},
                                                {8, 600}, {9, 600}, {3, 100}};
    for (auto [number, size] : sent) out.push(to.addr, datagram(number, size));
    EXPECT_EQ(out.flush(), 0u);
    RecvBatch in(512, coalesced);
    std::vector<std::vector<uint8_t>> got;
    size_t dropped = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() + dropped < std::size(sent) && std::chrono::steady_clock::now() < until) {
      pollfd p{to.fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0 || !in.read(to.fd)) continue;
      dropped += in.dropped();
      for (const auto& d : in.datagrams()) got.emplace_back(d.bytes.begin(), d.bytes.end());
    }
    EXPECT_EQ(dropped, 3u);
    ASSERT_EQ(got.size(), 4u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], datagram(i, 512));
    EXPECT_EQ(got[3], datagram(3, 100));
  }
}

TEST(Datagrams, AnEmptySocketReportsWouldBlockAndABlockingOneItsTimeOut) {
  Socket idle;
  RecvBatch in;
  EXPECT_FALSE(in.read(idle.fd));
  EXPECT_EQ(in.last_errno(), EAGAIN);
  Socket blocking(false);
  timeval tv{0, 50'000};
  setsockopt(blocking.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_FALSE(in.read(blocking.fd));
  EXPECT_TRUE(in.last_errno() == EAGAIN || in.last_errno() == EWOULDBLOCK);
  // Once one datagram waits, a blocking read returns with it instead of waiting for a full batch.
  SendBatch out(idle.fd);
  out.push(blocking.addr, datagram(5, 40));
  out.flush();
  auto n = in.read(blocking.fd);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(std::vector<uint8_t>(in.datagrams()[0].bytes.begin(), in.datagrams()[0].bytes.end()),
            datagram(5, 40));
}
