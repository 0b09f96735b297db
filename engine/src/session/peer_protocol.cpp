// Writing on the data channels.
#include "peer.h"

namespace tav_engine {

bool Peer::meta_open() const {
  return meta_channel && rtc.channel_open(*meta_channel);
}

bool Peer::write_on(std::optional<tav_rtc::ChannelId> ch, std::span<const uint8_t> msg) {
  if (!ch || !rtc.channel_open(*ch)) return false;
  return rtc.channel_write(*ch, msg, true).has_value();
}

bool Peer::send_msg(MsgTag tag, std::span<const uint8_t> payload) {
  return write_on(meta_channel, make_msg(tag, payload));
}

void Peer::verdict(Verdict v) {
  const uint8_t b = static_cast<uint8_t>(v);
  send_msg(MsgTag::Verdict, {&b, 1});
}

}  // namespace tav_engine
