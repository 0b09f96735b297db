/*
 * Builds a Peer from what set-up hands over, and reads a few of its counters into the
 * end-of-attempt report. The constructor copies the arguments into the role, admission and rights
 * fields, and moves the stack, signalling client, TURN client and event sender into it. The pacer,
 * clip budget, rate control and the clip and progress timers all start from the attempt's start
 * time. report_facts gathers counters and state once, when the attempt ends.
 */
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
      outgoing(init.socket.fd()),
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
      cc(init.args.cc),
      clip_next(init.started_at),
      out_progress_at(init.started_at) {
  // The narrow-link trial runs only on the operator with a positive rate; Mbps become bits per
  // second: 2.5 gives 2.5e6.
  if (init.args.operator_role && init.args.narrow_mbps > 0)
    bottleneck = Bottleneck::with_rate(init.args.narrow_mbps * 1e6, std::chrono::steady_clock::now());
}

}  // namespace tav_engine

namespace tav_engine {

// stats and recv are pointers into the Peer, so the facts are valid only while p lives.
ReportFacts report_facts(const Peer& p) {
  ReportFacts f;
  f.is_operator = p.is_operator;
  f.connected = p.connected_at.has_value();
  f.reason = p.ending.stop();
  f.inputs_received = p.inputs_received;
  f.stats = &p.rc.stats;
  f.kf_requests = p.rc.kf_requests;
  f.kf_requests_ignored = p.rc.kf_requests_ignored;
  f.acks_received = p.acks_received;
  f.paced_datagrams = p.pacer.paced_datagrams;
  f.pacer_peak_ms = p.pacer.peak_ms;
  f.audio_running = p.audio.has_value();
  f.cc = p.cc;
  f.recv = &p.recv;
  f.peer_encoder = p.peer_encoder;
  f.audio_received = p.audio_received;
  f.bytes_relayed = p.bytes_relayed;
  f.bytes_direct = p.bytes_direct;
  f.frames_received = p.frames_received;
  f.bytes_received = p.bytes_received;
  f.rx_nacks = p.rx_nacks;
  f.rx_plis = p.rx_plis;
  f.frame_gaps = p.frame_gaps;
  f.loss_dropped = p.loss_dropped;
  f.clock_offset = p.ping.clock_offset();
  f.rx_rtt_ms = p.rx_rtt_ms;
  f.rx_loss = p.rx_loss;
  // bottleneck_dropped is filled only when the trial ran; otherwise it keeps its default.
  if (p.bottleneck) f.bottleneck_dropped = p.bottleneck->dropped();
  return f;
}

}  // namespace tav_engine
