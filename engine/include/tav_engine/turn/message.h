#pragma once
// The STUN/TURN message codec under the names the relay client uses.
#include "tav_engine/common/bytes.h"
#include "tav_engine/result.h"
#include "tav_rtc/addr.h"
#include "tav_rtc/stun/message.h"

namespace tav_engine::turn {

using tav_rtc::Addr;
using tav_rtc::stun::Message;

// The 8-byte XOR address value of an IPv4 socket address. The relay runs over IPv4 only, so an IPv6
// address is refused with the text the user sees.
Result<Bytes> xor_addr(const Addr& a);

}  // namespace tav_engine::turn
