#pragma once
// Small value types shared by the layers of the stack.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tav_rtc/addr.h"

namespace tav_rtc {

using Instant = std::chrono::steady_clock::time_point;

enum class DatagramKind { Stun, Dtls, Rtp, Rtcp };

enum class CandidateKind { Host, ServerReflexive, PeerReflexive, Relayed };

// A UDP candidate of one component. The base is the address datagrams leave from: the host
// address for host and server-reflexive candidates, the relayed address for relayed ones.
struct Candidate {
  CandidateKind kind = CandidateKind::Host;
  Addr addr;
  Addr base;
  uint32_t priority = 0;   // 0: computed from the kind
  std::string foundation;  // empty: computed from the kind and base
  bool operator==(const Candidate&) const = default;
};

// A datagram to send.
struct Transmit {
  Addr source;  // a local candidate's base: the host address or the relayed address
  Addr destination;
  std::vector<uint8_t> bytes;
};

enum class IceConnectionState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };

// "New", "Checking", "Connected", "Completed", "Disconnected", "Failed", "Closed".
std::string_view ice_state_name(IceConnectionState state);

using ChannelId = uint16_t;  // the SCTP stream of the channel
using Mid = std::string;

enum class MediaKind { Audio, Video };
enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };

struct MediaSpec {
  MediaKind kind;
  Direction direction;
};

enum class KeyframeKind { Pli, Fir };

// What arrived on one received media so far: authenticated RTP packets of its payload types,
// repeats and retransmissions included, and their payload bytes.
struct MediaCount {
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

}  // namespace tav_rtc
