/*
 * Builds and parses the data-channel messages, each of which is one tag byte followed by its
 * payload. Ping and pong carry big-endian 8-byte microsecond stamps, and PingStats turns each pong
 * into a smoothed round-trip time and a peer clock offset. The monitor list travels as JSON and is
 * read back leniently. Frame timing uses a fixed 49-byte layout. summarize reduces a set of
 * samples to mean, median, 95th percentile and maximum.
 */
#include "tav_engine/session/protocol.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tav_engine/common/json.h"

namespace tav_engine {

// Codes 2, 3 and 5 have their own text. Every other code, including 0, 1 and 4, gets the "no
// answer" text.
const char* operator_verdict_reason(uint8_t code) {
  switch (code) {
    case 2:
      return "неверный код";
    case 3:
      return "подключение отклонено";
    case 5:
      return "компьютер не принял пропуск оператора";
    default:
      return "на компьютере не ответили";
  }
}

// n is the length of the whole message, tag byte included. The listed tags accept any payload,
// even an empty one, and an unknown tag is always refused.
bool recognised(uint8_t tag, size_t n) {
  switch (tag) {
    case 1:
      return n == 9;
    case 2:
      return n == 17;
    case 3:
      return n == 49;
    case 7:
    case 10:
    case 41:
    case 43:
      return n == 2;
    case 33:
    case 35:
      return n == 5;
    case 6:
    case 9:
    case 11:
    case 12:
    case 30:
    case 32:
    case 34:
    case 36:
    case 37:
    case 38:
    case 39:
    case 40:
    case 42:
    case 44:
      return n >= 1;
    default:
      return false;
  }
}

// An empty payload gives a one-byte message holding only the tag.
Bytes make_msg(MsgTag tag, std::span<const uint8_t> payload) {
  Bytes m;
  m.reserve(1 + payload.size());
  m.push_back(static_cast<uint8_t>(tag));
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

Bytes ping_msg(uint64_t now_us) {
  Bytes m{static_cast<uint8_t>(MsgTag::Ping)};
  put_be(m, now_us, 8);
  return m;
}

// Copies the ping's 8-byte stamp from bytes 1–8 and appends our own time, giving 17 bytes. The
// ping must hold at least 9 bytes, and this function does not check that.
Bytes pong_msg(std::span<const uint8_t> ping, uint64_t now_us) {
  Bytes m{static_cast<uint8_t>(MsgTag::Pong)};
  m.insert(m.end(), ping.begin() + 1, ping.begin() + 9);
  put_be(m, now_us, 8);
  return m;
}

// While a transfer runs, the average stays frozen so that the transfer's own delay does not raise
// the baseline. A sample above 2 × average + 100 ms instead asks for a lower clip rate. Example:
// with a 40 ms average the threshold is 180 ms, so a 200 ms reply triggers the cut.
PingStats::Effect PingStats::on_pong(std::span<const uint8_t> pong, uint64_t now_us, bool transfer_busy) {
  Effect eff;
  const uint64_t echoed = get_be(pong.data() + 1, 8);
  const uint64_t peer_now = get_be(pong.data() + 9, 8);
  // The stamp is from our own clock, so a reply seen before its send time can only give 0.
  const uint64_t rtt = now_us >= echoed ? now_us - echoed : 0;
  if (!rtt_avg_) {
    rtt_avg_ = static_cast<double>(rtt);
  } else if (!transfer_busy) {
    rtt_avg_ = 0.8 * *rtt_avg_ + 0.2 * static_cast<double>(rtt);
  } else if (static_cast<double>(rtt) > 2 * *rtt_avg_ + 100'000) {
    eff.cut_clip_rate = true;
    eff.line = fmt::format("передача: ответ на пинг {} мс при обычных {:.0f} — снижаю скорость", rtt / 1000,
                           *rtt_avg_ / 1000);
  }
  // Assumes the trip is equally long both ways. Example: echoed 1000 µs, rtt 400 µs, peer_now 5000
  // µs gives an offset of 5000 − 1200 = 3800 µs.
  const int64_t offset = static_cast<int64_t>(peer_now - (echoed + rtt / 2));  // wrapping on purpose
  // The offset from the lowest-RTT sample is kept, because its error can be at most rtt/2.
  if (!clock_offset_ || rtt < clock_offset_->second) clock_offset_ = std::pair{offset, rtt};
  return eff;
}

std::string monitors_json(const std::vector<common::MonitorInfo>& list, uint64_t current) {
  common::Json arr = common::Json::array();
  for (const auto& m : list) arr.push_back({{"h", m.h}, {"primary", m.primary}, {"w", m.w}});
  return common::json_dump({{"current", current}, {"list", arr}});
}

// Only unparsable text gives nullopt. A non-object root gives an empty result. Missing, negative
// or non-integer numbers become 0. Non-object entries still add a default entry, and at most 16
// entries are read.
std::optional<UiEvent::Monitors> parse_monitors(std::span<const uint8_t> payload) {
  auto j = common::json_parse(as_text(payload));
  if (!j) return std::nullopt;
  UiEvent::Monitors out;
  auto nonneg = [](const common::Json& v) -> uint64_t {
    return v.is_number_unsigned() ? v.get<uint64_t>() : 0;
  };
  if (j->is_object()) {
    if (auto it = j->find("list"); it != j->end() && it->is_array()) {
      for (size_t i = 0; i < it->size() && i < 16; ++i) {
        const auto& e = (*it)[i];
        UiEvent::MonitorEntry m;
        if (e.is_object()) {
          if (auto w = e.find("w"); w != e.end()) m.w = nonneg(*w);
          if (auto h = e.find("h"); h != e.end()) m.h = nonneg(*h);
          if (auto p = e.find("primary"); p != e.end() && p->is_boolean()) m.primary = p->get<bool>();
        }
        out.list.push_back(m);
      }
    }
    if (auto c = j->find("current"); c != j->end()) out.current = nonneg(*c);
  }
  return out;
}

// Layout: tag at byte 0, five values at bytes 1–40, seven zero bytes at 41–47, and the recovery
// flag at byte 48, 49 bytes in all.
Bytes frame_timing_msg(const FrameTiming& t) {
  Bytes m{static_cast<uint8_t>(MsgTag::FrameTiming)};
  for (uint64_t v : {t.rtp, t.capture_us, t.encoded_us, t.expected_send_us, t.extra}) put_be(m, v, 8);
  m.insert(m.end(), 7, 0);
  m.push_back(t.recovery ? 1 : 0);
  return m;
}

std::optional<FrameTiming> parse_frame_timing(std::span<const uint8_t> m) {
  if (m.size() != 49 || m[0] != static_cast<uint8_t>(MsgTag::FrameTiming)) return std::nullopt;
  FrameTiming t;
  t.rtp = get_be(&m[1], 8);
  t.capture_us = get_be(&m[9], 8);
  t.encoded_us = get_be(&m[17], 8);
  t.expected_send_us = get_be(&m[25], 8);
  t.extra = get_be(&m[33], 8);
  // Only bit 0 is read, and bytes 41–47 are ignored.
  t.recovery = m[48] & 1;
  return t;
}

// v is taken by value, so sorting leaves the caller's data alone. An empty input gives a default
// Summary.
Summary summarize(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  double sum = 0;
  for (double x : v) sum += x;
  // Nearest-rank quantile. Example: with n = 10 the median index is round(4.5) = 5 and the 95%
  // index is round(8.55) = 9.
  auto at = [&](double q) { return v[static_cast<size_t>(std::round(q * static_cast<double>(n - 1)))]; };
  return {sum / static_cast<double>(n), at(0.5), at(0.95), v[n - 1]};
}

}  // namespace tav_engine
