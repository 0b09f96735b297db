// Writing on the data channels.
#include "peer.h"
#include "tav_engine/common/diag.h"

namespace tav_engine {

bool Peer::meta_open() const {
  return meta_channel && rtc.channel_open(*meta_channel);
}

bool Peer::write_on(std::optional<tav_rtc::ChannelId> ch, std::span<const uint8_t> msg) {
  if (!ch || !rtc.channel_open(*ch)) return false;
  auto r = rtc.channel_write(*ch, msg, true);
  // A refused message is lost, and the peer may wait for it: the journal says so (the first few
  // of a session, as a full buffer can refuse many in a row).
  if (!r && refused_writes.take())
    common::diagf("канал «{}»: сообщение {} ({} байт) не отправлено: {}",
                  ch == clip_channel ? "clip" : "meta", msg.empty() ? 0 : msg[0], msg.size(), r.error());
  return r.has_value();
}

bool Peer::send_msg(MsgTag tag, std::span<const uint8_t> payload) {
  return write_on(meta_channel, make_msg(tag, payload));
}

void Peer::verdict(Verdict v) {
  const uint8_t b = static_cast<uint8_t>(v);
  send_msg(MsgTag::Verdict, {&b, 1});
}

}  // namespace tav_engine
