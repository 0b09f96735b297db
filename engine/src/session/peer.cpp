#include "peer.h"

namespace tav_engine {

Peer::Peer(PeerInit init)
    : is_operator(init.args.operator_role),
      sid(std::move(init.sid)),
      peer_id(init.args.id),
      peer_name(std::move(init.peer_id)),
      code(init.args.code),
      live_code(init.args.live_code),
      host_key(std::move(init.host_key)),
      identity(std::move(init.identity)),
      // A host admits only an operator who brought its code; an operator is admitted by the verdict.
      approved(init.args.operator_role),
      clipboard_allowed(init.args.clipboard_allowed),
      audio_allowed(!init.args.no_audio),
      tone(init.args.synthetic),
      remembered(init.args.remembered),
      ui(init.args.ui),
      started_at(init.started_at),
      rtc(std::move(init.rtc)),
      signal(std::move(init.signal)),
      socket(init.socket),
      local_addr(init.local_addr),
      turn(std::move(init.turn)),
      last_datagram(std::chrono::steady_clock::now()),
      loss_percent(init.args.loss_percent),
      events(std::move(init.events)),
      last_keepalive(std::chrono::steady_clock::now()),
      combo_next(std::chrono::steady_clock::now()),
      frame_rate(init.args.fps),
      pacer(init.started_at),
      clip(init.started_at),
      rc(RateConfig{.cc = init.args.cc,
                    .max_bitrate = init.args.max_bitrate,
                    .max_width = init.args.max_width,
                    .fixed_width = init.args.fixed_width},
         init.started_at),
      cc(init.args.cc) {
  if (init.args.operator_role && init.args.narrow_mbps > 0)
    bottleneck = Bottleneck::with_rate(init.args.narrow_mbps * 1e6, std::chrono::steady_clock::now());
}

}  // namespace tav_engine
