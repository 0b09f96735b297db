// A connection's datagram input after the DTLS handshake, on an in-memory pair: what an outsider can
// put on the wire (datagrams that reach DTLS), and what the authenticated peer can send inside it
// (SCTP packets with valid checksums, carrying data-channel control and user messages). The pair is
// made once and kept while it stands (the handshake is too slow to repeat for every input); an
// input that ends the association makes a fresh pair for the next. What an outsider puts on the wire
// never ends a standing connection: without the keys, nothing it sends authenticates.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crc32c.h"
#include "input.h"
#include "link.h"

using tav_test::Link;
using tav_test::TestClock;

namespace {

struct Pair {
  std::unique_ptr<Link> link;
  tav_rtc::channel::ChannelId meta{};
};

Pair fresh() {
  Pair p{std::make_unique<Link>()};
  if (!p.link->connect()) std::abort();
  auto id = p.link->a.channels->open({"meta", "", true});
  if (!id) std::abort();
  p.meta = *id;
  p.link->step();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Pair pair = fresh();
  Link* link = pair.link.get();
  tav_fuzz::Input in(data, size);
  while (!in.empty()) {
    const uint8_t step = in.byte();
    auto bytes = in.chunk();
    std::vector<uint8_t> p(bytes.begin(), bytes.end());
    const auto now = TestClock::now();
    const bool standing = link->a.failure.empty() && link->b.failure.empty();
    switch (step % 3) {
      case 0:  // on the wire
        link->b.dtls.handle_input(now, p);
        break;
      case 1:  // from the peer, inside DTLS
        if (p.size() >= 12) {
          const uint32_t sum = tav_rtc::sctp::packet_checksum(p.data(), p.size());
          std::memcpy(p.data() + 8, &sum, 4);
        }
        if (link->b.channels) link->b.channels->handle_input(now, p);
        break;
      default:  // the peer's own stack writes a message
        (void)link->a.channels->write(pair.meta, p, step & 0x80);
        break;
    }
    link->step();
    if (step % 3 == 0 && standing && (!link->a.failure.empty() || !link->b.failure.empty())) std::abort();
    if (step & 0x40) link->tick();
  }
  link->a.events.clear();
  const bool ended = !link->b.channels || !link->a.channels || !link->b.failure.empty() ||
                     !link->b.all<tav_rtc::channel::Failed>().empty();
  link->b.events.clear();
  if (ended) pair = fresh();
  return 0;
}
