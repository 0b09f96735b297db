// WebSocket framing as either side reads it (the server reads masked frames, the client unmasked
// ones), fed in pieces as the network would cut it, and the HTTP head of the opening handshake.
// Whatever the reader holds stays within its limits.
#include <cstdlib>

#include "input.h"
#include "tav_engine/signal/websocket.h"

namespace ws = tav_engine::signal::ws;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tav_fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  if (mode & 0x80) {
    const auto head = tav_fuzz::text(in.rest());
    if (auto end = ws::head_end(head)) {
      if (auto h = ws::parse_head(head.substr(0, *end))) {
        (void)h->header("Sec-WebSocket-Key");
        (void)h->header_has("Connection", "upgrade");
      }
    }
    return 0;
  }
  const ws::Limits limits{.max_frame = 4096, .max_message = 16384};
  ws::Reader reader(mode & 1, limits);
  while (!in.empty()) {
    reader.feed(tav_fuzz::text(in.chunk()));
    for (;;) {
      auto m = reader.next();
      if (!m) return 0;  // the connection would be dropped
      if (!*m) break;
      if ((*m)->payload.size() > limits.max_message) std::abort();
      if ((*m)->op == ws::Op::Close) (void)ws::describe_close((*m)->payload);
    }
    // Unread input may wait for the rest of a frame, but no more than a frame's header and payload.
    if (reader.held() > limits.max_message + limits.max_frame + 14 + 65536 + 4) std::abort();
    if (mode & 2) reader.shrink();
  }
  return 0;
}
