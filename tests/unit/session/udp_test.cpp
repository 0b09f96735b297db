// The UDP receive thread against a flooding sender on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "udp.h"

using namespace tav_engine;
using namespace std::chrono_literals;

TEST(UdpReceiver, AFloodCostsBoundedMemory) {
  auto socket = UdpSocket::bind_any();
  ASSERT_TRUE(socket);
  auto port = socket->port();
  ASSERT_TRUE(port);
  auto sender = UdpSocket::bind_any();
  ASSERT_TRUE(sender);
  auto [tx, rx] = make_chan<Ev>();
  auto receiver = UdpReceiver::start(*socket, tx);
  ASSERT_TRUE(receiver);
  const tav_rtc::Addr to = *tav_rtc::Addr::parse("127.0.0.1:" + std::to_string(*port));
  const std::vector<uint8_t> junk(64, 0x80);
  // Nobody reads the session's channel. In bursts small enough for the socket's buffer, each
  // burst waited for until the thread has dealt with all of it.
  uint64_t sent = 0;
  for (int burst = 0; burst < 12; ++burst) {
    for (int i = 0; i < 1000; ++i, ++sent) ASSERT_TRUE(sender->send_to(to, junk));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (rx.pending() + (*receiver)->dropped() < sent && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(rx.pending() + (*receiver)->dropped(), sent) << "burst " << burst;
  }
  EXPECT_EQ(rx.pending(), UdpReceiver::MAX_QUEUED);
  EXPECT_EQ((*receiver)->dropped(), sent - UdpReceiver::MAX_QUEUED);
}
