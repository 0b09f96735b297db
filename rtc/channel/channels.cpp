#include "tav_rtc/channel/channels.h"

#include <algorithm>
#include <deque>
#include <map>

#include "dcep.h"
#include "tav_rtc/sctp/association.h"

namespace tav_rtc::channel {

using tav_base::fail;
using tav_base::Result;

namespace {

// Messages are handed to SCTP in pieces of at most this size, the last one closing the message, so a
// message larger than the free send buffer still moves as soon as some room opens.
constexpr size_t kPiece = 64 * 1024;
constexpr ChannelId kStreams = 1024;  // asked for in each direction

struct Pending {
  std::vector<uint8_t> data;
  uint32_t ppid;
  size_t offset = 0;
  bool counted;  // part of the buffered amount (control messages are not)
};

struct Channel {
  ChannelId id = 0;
  std::string label, protocol;
  sctp::SendInfo info;
  enum class State { Waiting, Open, Closing } state = State::Waiting;
  bool reset_sent = false;
  std::deque<Pending> queue;
  size_t queued = 0;   // counted bytes not yet taken by SCTP
  size_t in_sctp = 0;  // counted bytes taken by SCTP and not yet acknowledged
  size_t low_threshold = 0;
  bool above_low = false;
  size_t amount() const { return queued + in_sctp; }
};

}  // namespace

struct Channels::Impl {
  Config config;
  sctp::Association assoc;
  std::map<ChannelId, Channel> channels;
  std::deque<Event> events;
  // Counted bytes handed to SCTP, in the order they went, to charge acknowledgements to channels.
  std::deque<std::pair<ChannelId, size_t>> in_flight;
  size_t in_flight_total = 0;
  std::optional<ChannelId> unfinished;  // a message SCTP took only in part: it goes on first
  ChannelId next_turn = 0;              // round robin between channels
  bool failed = false;

  explicit Impl(const Config& c, sctp::Association a) : config(c), assoc(std::move(a)) {}

  bool our_parity(ChannelId id) const { return (id % 2 == 0) == config.dtls_client; }

  Channel* find(ChannelId id) {
    auto it = channels.find(id);
    return it == channels.end() ? nullptr : &it->second;
  }

  void enqueue(Channel& c, std::vector<uint8_t> data, uint32_t ppid, bool counted) {
    if (counted) c.queued += data.size();
    c.queue.push_back(Pending{std::move(data), ppid, 0, counted});
  }

  void mark_open(Channel& c) {
    c.state = Channel::State::Open;
    events.push_back(Open{c.id, c.label, c.protocol});
  }

  // Hands queued messages to SCTP until its buffer is full.
  void pump() {
    if (!assoc.up()) return;
    while (true) {
      Channel* c = nullptr;
      if (unfinished) {
        c = find(*unfinished);
        if (c == nullptr || c->queue.empty()) {
          unfinished.reset();
          continue;
        }
      } else if ((c = next_with_data()) == nullptr) {
        return;
      }
      Pending& m = c->queue.front();
      size_t left = m.data.size() - m.offset;
      size_t piece = std::min(left, kPiece);
      sctp::SendInfo info = c->info;
      info.ppid = m.ppid;
      if (m.ppid == dcep::kPpidControl) info = {c->id, m.ppid, true, 0, 0, false};
      auto n = assoc.send(info, std::span(m.data).subspan(m.offset, piece), piece == left);
      if (!n) {
        // The association refused outright (it is going down): nothing more can leave.
        return;
      }
      if (*n == 0) return;
      m.offset += *n;
      if (m.counted) {
        c->queued -= *n;
        charge(*c, *n);
      }
      if (m.offset == m.data.size()) {
        c->queue.pop_front();
        unfinished.reset();
        if (c->state == Channel::State::Closing && c->queue.empty()) send_reset(*c);
      } else {
        unfinished = c->id;
        if (*n < piece) return;  // the buffer is full
      }
    }
  }

  // Whether a new message of `c` may go to SCTP at once: nothing of its own waits before it and no
  // other message is half handed over (SCTP takes the rest of that one first).
  bool queue_empty_before(const Channel& c) const { return assoc.up() && !unfinished && c.queue.empty(); }

  // Hands as much of one message to SCTP as it takes now, in pieces; returns the bytes taken.
  size_t hand_over(Channel& c, uint32_t ppid, std::span<const uint8_t> bytes) {
    size_t offset = 0;
    while (offset < bytes.size()) {
      size_t piece = std::min(bytes.size() - offset, kPiece);
      sctp::SendInfo info = c.info;
      info.ppid = ppid;
      auto n = assoc.send(info, bytes.subspan(offset, piece), offset + piece == bytes.size());
      if (!n || *n == 0) break;
      offset += *n;
      charge(c, *n);
      if (*n < piece) break;  // the buffer is full
    }
    return offset;
  }

  void charge(Channel& c, size_t n) {
    c.in_sctp += n;
    in_flight.emplace_back(c.id, n);
    in_flight_total += n;
  }

  Channel* next_with_data() {
    if (channels.empty()) return nullptr;
    auto it = channels.lower_bound(next_turn);
    for (size_t i = 0; i <= channels.size(); ++i, ++it) {
      if (it == channels.end()) it = channels.begin();
      if (!it->second.queue.empty()) {
        next_turn = static_cast<ChannelId>(it->first + 1);
        return &it->second;
      }
    }
    return nullptr;
  }

  // Charges acknowledged bytes to the channels they came from and reports low buffers.
  void settle() {
    size_t unacked = assoc.unacknowledged();
    while (in_flight_total > unacked && !in_flight.empty()) {
      auto& [id, n] = in_flight.front();
      size_t take = std::min(n, in_flight_total - unacked);
      if (Channel* c = find(id)) c->in_sctp -= std::min(c->in_sctp, take);
      n -= take;
      in_flight_total -= take;
      if (n == 0) in_flight.pop_front();
    }
    for (auto& [id, c] : channels) {
      if (c.above_low && c.amount() <= c.low_threshold) {
        c.above_low = false;
        events.push_back(BufferedLow{id});
      }
    }
  }

  void send_reset(Channel& c) {
    if (c.reset_sent) return;
    c.reset_sent = true;
    (void)assoc.reset_stream(c.id);
  }

  void on_control(uint16_t stream, std::span<const uint8_t> data) {
    if (data.empty()) return;
    if (data[0] == dcep::kAck) return;  // our ordered channel was already usable
    auto open = dcep::parse_open(data);
    if (!open || our_parity(stream) || find(stream)) return;  // malformed, or not the peer's to open
    Channel& c = channels[stream];
    c.id = stream;
    c.label = std::move(open->label);
    c.protocol = std::move(open->protocol);
    c.info = {stream, 0, open->ordered, open->max_retransmits, open->lifetime_ms, open->partial};
    enqueue(c, {dcep::kAck}, dcep::kPpidControl, false);
    mark_open(c);
  }

  void on_message(sctp::Message& m) {
    if (m.ppid == dcep::kPpidControl) {
      on_control(m.stream, m.data);
      return;
    }
    Channel* c = find(m.stream);
    if (c == nullptr || c->state == Channel::State::Waiting) return;
    switch (m.ppid) {
      case dcep::kPpidString:
      case dcep::kPpidBinary:
        events.push_back(Message{c->id, m.ppid == dcep::kPpidBinary, std::move(m.data)});
        break;
      case dcep::kPpidStringEmpty:
      case dcep::kPpidBinaryEmpty:
        events.push_back(Message{c->id, m.ppid == dcep::kPpidBinaryEmpty, {}});
        break;
      default:
        break;  // deprecated partial-message PPIDs and unknown ones
    }
  }

  void on_reset(uint16_t stream) {
    Channel* c = find(stream);
    if (c == nullptr) return;
    send_reset(*c);  // the peer closed: close our side too, dropping what was not sent
    unfinished = unfinished == stream ? std::nullopt : unfinished;
    channels.erase(stream);
    events.push_back(Closed{stream});
  }

  void service() {
    while (auto e = assoc.poll_event()) {
      if (std::holds_alternative<sctp::Up>(*e)) {
        for (auto& [id, c] : channels)
          if (c.state == Channel::State::Waiting) mark_open(c);
      } else if (auto* m = std::get_if<sctp::Message>(&*e)) {
        on_message(*m);
      } else if (auto* r = std::get_if<sctp::StreamReset>(&*e)) {
        on_reset(r->stream);
      } else if (auto* d = std::get_if<sctp::Down>(&*e)) {
        if (!failed) {
          failed = true;
          channels.clear();
          events.push_back(Failed{d->reason});
        }
      }
    }
    pump();
    settle();
  }
};

Channels::Channels(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Channels::Channels(Channels&&) noexcept = default;
Channels& Channels::operator=(Channels&&) noexcept = default;
Channels::~Channels() = default;

Result<Channels> Channels::create(const Config& config, Instant now) {
  sctp::Config sc;
  sc.local_port = config.local_port;
  sc.remote_port = config.remote_port;
  sc.max_message_size = config.local_max_message_size;
  sc.streams = kStreams;
  // SCTP's own buffer holds everything the channels accept, so a write normally goes to it
  // straight from the caller's bytes, without a copy into a queue of our own.
  sc.send_buffer = config.max_buffered + kPiece;
  auto assoc = sctp::Association::create(sc, now);
  if (!assoc) return fail(assoc.error());
  return Channels(std::make_unique<Impl>(config, std::move(*assoc)));
}

Result<ChannelId> Channels::open(const ChannelSpec& wanted) {
  Impl& s = *impl_;
  if (s.failed) return fail("data channel: the association is gone");
  if (wanted.label.size() > 65535 || wanted.protocol.size() > 65535)
    return fail("data channel: label too long");
  ChannelId id = s.config.dtls_client ? 0 : 1;
  while (s.find(id)) {
    id = static_cast<ChannelId>(id + 2);
    if (id >= kStreams) return fail("data channel: no free stream");
  }
  Channel& c = s.channels[id];
  c.id = id;
  c.label = wanted.label;
  c.protocol = wanted.protocol;
  c.info = {id, 0, wanted.ordered, 0, 0, false};
  s.enqueue(c, dcep::make_open(wanted.label, wanted.protocol, wanted.ordered), dcep::kPpidControl, false);
  if (s.assoc.up()) s.mark_open(c);
  s.pump();
  return id;
}

Result<void> Channels::write(ChannelId id, std::span<const uint8_t> bytes, bool binary) {
  Impl& s = *impl_;
  Channel* c = s.find(id);
  if (c == nullptr || c->state != Channel::State::Open) return fail("data channel: not open");
  if (s.config.remote_max_message_size != 0 && bytes.size() > s.config.remote_max_message_size)
    return fail("data channel: message larger than the peer accepts");
  if (c->amount() + bytes.size() > s.config.max_buffered) return fail("data channel: buffer full");
  if (bytes.empty()) {
    s.enqueue(*c, {0}, binary ? dcep::kPpidBinaryEmpty : dcep::kPpidStringEmpty, false);
  } else {
    uint32_t ppid = binary ? dcep::kPpidBinary : dcep::kPpidString;
    // With nothing waiting before it, the message goes to SCTP straight from the caller's bytes;
    // only what SCTP cannot take yet is copied into the queue.
    size_t taken = s.queue_empty_before(*c) ? s.hand_over(*c, ppid, bytes) : 0;
    if (taken < bytes.size()) {
      Pending rest{std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(taken), bytes.end()), ppid, 0,
                   true};
      c->queued += rest.data.size();
      c->queue.push_back(std::move(rest));
      if (taken > 0) s.unfinished = c->id;
    }
  }
  if (c->amount() > c->low_threshold) c->above_low = true;
  s.pump();
  return {};
}

size_t Channels::buffered_amount(ChannelId id) const {
  auto it = impl_->channels.find(id);
  return it == impl_->channels.end() ? 0 : it->second.amount();
}

void Channels::set_buffered_low_threshold(ChannelId id, size_t bytes) {
  if (Channel* c = impl_->find(id)) {
    c->low_threshold = bytes;
    c->above_low = c->amount() > bytes;
  }
}

void Channels::close(ChannelId id) {
  Impl& s = *impl_;
  Channel* c = s.find(id);
  if (c == nullptr || c->state == Channel::State::Closing) return;
  c->state = Channel::State::Closing;
  if (c->queue.empty()) s.send_reset(*c);
}

std::optional<std::string> Channels::label(ChannelId id) const {
  auto it = impl_->channels.find(id);
  if (it == impl_->channels.end()) return std::nullopt;
  return it->second.label;
}

void Channels::handle_input(Instant now, std::span<const uint8_t> sctp_packet) {
  impl_->assoc.handle_input(now, sctp_packet);
  impl_->service();
}

void Channels::handle_timeout(Instant now) {
  impl_->assoc.handle_timeout(now);
  impl_->service();
}

std::optional<std::vector<uint8_t>> Channels::poll_transmit() {
  return impl_->assoc.poll_transmit();
}

bool Channels::poll_transmit(std::vector<uint8_t>& packet) {
  return impl_->assoc.poll_transmit(packet);
}

std::optional<Event> Channels::poll_event() {
  Impl& s = *impl_;
  if (s.events.empty()) s.service();
  if (s.events.empty()) return std::nullopt;
  auto e = std::move(s.events.front());
  s.events.pop_front();
  return e;
}

std::optional<Instant> Channels::poll_timeout() const {
  return impl_->assoc.poll_timeout();
}

}  // namespace tav_rtc::channel
