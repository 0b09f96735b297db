/*
 * Runs one SCTP association on top of usrsctp, with packets carried in and out by the caller
 * instead of by a kernel socket. Each association registers a shared Mailbox in the process-wide
 * Runtime under a numeric id, and that id is also used as its AF_CONN address. usrsctp callbacks
 * write received data, notifications and free send space into the mailbox under its mutex.
 * collect() later moves these into the Impl and turns them into Up, Down, StreamReset and Message
 * events. The caller feeds packets through handle_input(), calls handle_timeout() at the time
 * poll_timeout() gives, drains poll_transmit() and poll_event(), and may only send() once the
 * association is up.
 */
#include "tav_rtc/sctp/association.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

#include "crc32c.h"
#include "runtime.h"
#include "setup_check.h"

namespace tav_rtc::sctp {

using tav_base::fail;
using tav_base::Result;

namespace {

// SCTP packets stay small enough that the DTLS datagram around them (37 bytes more with AES-GCM) stays
// within 1200 bytes, which fits a 1280-byte IPv6 path even with TURN framing. usrsctp adds its 12-byte
// common header to this.
constexpr uint32_t kPathMtu = 1150;
// usrsctp's timers are advanced at least this often while the association lives.
constexpr std::chrono::milliseconds kTick{10};
// Incoming packets larger than 64 KiB are dropped in handle_input() before usrsctp sees them.
constexpr size_t kMaxPacket = 65536;
// Room for received bytes kept from one delivery to the next.
constexpr size_t kMaxKeptReceived = 1 << 20;

// Called from inside usrsctp with the id as ulp_info. Each piece is appended to the mailbox's one
// byte buffer, with an offset and length record, so no allocation is made per message. If the id
// is no longer registered, the data is dropped. usrsctp's buffer is freed in every case.
int on_receive(struct socket*, union sctp_sockstore, void* data, size_t length, struct sctp_rcvinfo info,
               int flags, void* ulp_info) {
  if (data == nullptr) return 1;
  if (auto box = Runtime::get().find(reinterpret_cast<uintptr_t>(ulp_info))) {
    std::lock_guard lock(box->mu);
    const auto* p = static_cast<const uint8_t*>(data);
    box->in.push_back({box->received.size(), length, info, flags});
    box->received.insert(box->received.end(), p, p + length);
  }
  std::free(data);
  return 1;
}

// Records the latest free send-buffer size for collect() to use when it lowers the unacknowledged
// count.
int on_send_space(struct socket*, uint32_t free_bytes, void* ulp_info) {
  auto box = Runtime::get().find(reinterpret_cast<uintptr_t>(ulp_info));
  if (box) {
    std::lock_guard lock(box->mu);
    box->send_space = free_bytes;
  }
  return 0;
}

// Returns true only when usrsctp_setsockopt returns 0, so the results can be chained with &&.
template <class T>
bool set_option(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, sizeof value) == 0;
}

}  // namespace

// Holds the socket, the event queue and the state built up from notifications. Only the mailbox is
// shared with usrsctp's callbacks.
struct Association::Impl {
  Config config;
  // Shared because the Runtime holds the same mailbox, which callbacks look up by id.
  std::shared_ptr<Mailbox> box = std::make_shared<Mailbox>();
  uintptr_t id = 0;
  struct socket* sock = nullptr;
  // is_down latches: once it is set, no Up event is raised and send() refuses.
  bool is_up = false, is_down = false;
  Instant last_tick{};     // when the timers were last run through this association
  size_t send_buffer = 0;  // the socket's send-buffer size
  // Bytes accepted by send() and not yet known to be acknowledged. It is lowered from send-space
  // reports and set to zero when the sender-dry notification arrives.
  size_t unacked = 0;

  struct Partial {
    std::vector<uint8_t> data;
    bool discard = false;
  };
  std::map<uint16_t, Partial> partial;  // messages being reassembled, by stream
  // Collects a notification that arrives in several pieces until the piece flagged MSG_EOR
  // completes it.
  std::vector<uint8_t> notification;
  std::deque<Event> events;
  // What collect() took from the mailbox; a member so that its storage moves back and forth
  // between the two instead of being made afresh on every call.
  std::deque<Mailbox::Received> incoming;
  // Swapped with the mailbox's byte buffer on each collect(), so the same two allocations keep
  // changing places.
  std::vector<uint8_t> received;

  // The socket is closed before the address is deregistered and the mailbox removed. id is nonzero
  // only after Runtime::add succeeded.
  ~Impl() {
    if (sock) usrsctp_close(sock);
    if (id) {
      usrsctp_deregister_address(reinterpret_cast<void*>(id));
      Runtime::get().remove(id);
    }
  }

  // Both ends use the same address, the id, and differ only by port.
  sockaddr_conn conn_addr(uint16_t port) const {
    sockaddr_conn a{};
    a.sconn_family = AF_CONN;
    a.sconn_port = htons(port);
    a.sconn_addr = reinterpret_cast<void*>(id);
    return a;
  }

  // Only the first reason is reported. Later calls do nothing.
  void down(std::string reason) {
    if (is_down) return;
    is_down = true;
    events.push_back(Down{std::move(reason)});
  }

  void on_notification(const std::vector<uint8_t>& n) {
    if (n.size() < 8) return;  // type, flags, length
    sctp_notification note{};
    // Copies at most the struct's size. A shorter notification leaves the rest zero.
    std::memcpy(&note, n.data(), std::min(n.size(), sizeof note));
    switch (note.sn_header.sn_type) {
      case SCTP_ASSOC_CHANGE:
        switch (note.sn_assoc_change.sac_state) {
          case SCTP_COMM_UP:
            if (!is_up && !is_down) {
              is_up = true;
              events.push_back(Up{});
            }
            break;
          case SCTP_COMM_LOST:
            down("sctp: association lost");
            break;
          case SCTP_SHUTDOWN_COMP:
            down("sctp: association shut down");
            break;
          case SCTP_CANT_STR_ASSOC:
            down("sctp: association could not be set up");
            break;
          default:
            break;
        }
        break;
      case SCTP_SHUTDOWN_EVENT:
        down("sctp: peer shut the association down");
        break;
      case SCTP_SENDER_DRY_EVENT:
        unacked = 0;
        break;
      case SCTP_STREAM_RESET_EVENT: {
        const auto& e = note.sn_strreset_event;
        // Only incoming resets that were neither denied nor failed matter here, because only they
        // end the peer's messages on those streams.
        if ((e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) == 0 ||
            (e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0)
          break;
        // Bounded by the bytes actually received. For example, a length of header + 4 yields two
        // stream ids, each dropping its partial message and raising one StreamReset.
        size_t length = std::min<size_t>(e.strreset_length, n.size());
        size_t header = offsetof(sctp_stream_reset_event, strreset_stream_list);
        for (size_t off = header; off + 2 <= length; off += 2) {
          uint16_t stream;
          std::memcpy(&stream, n.data() + off, 2);
          partial.erase(stream);
          events.push_back(StreamReset{stream});
        }
        break;
      }
      default:
        break;
    }
  }

  // Turns one delivery into a Message, either at once or through the per-stream partial buffer. An
  // oversized message is never reported. For example, with a limit of 1000 and pieces of 600 and
  // 600, the second piece sets discard, and at the end of the message the entry is just erased.
  void on_data(const Mailbox::Received& r) {
    uint16_t stream = r.info.rcv_sid;
    bool end = (r.flags & MSG_EOR) != 0;
    auto bytes = r.in(received);
    auto it = partial.find(stream);
    if (it == partial.end() && end) {  // the common case: a whole message at once
      if (bytes.size() <= config.max_message_size)
        events.push_back(
            Message{stream, ntohl(r.info.rcv_ppid), std::vector<uint8_t>(bytes.begin(), bytes.end())});
      return;
    }
    Partial& p = partial[stream];
    if (!p.discard && p.data.size() + bytes.size() > config.max_message_size) {
      p.discard = true;
      p.data = {};
    }
    if (!p.discard) {
      // The reservation is capped at 1 MiB, so a large limit does not allocate that much up front.
      if (p.data.empty()) p.data.reserve(std::min<size_t>(config.max_message_size, 1u << 20));
      p.data.insert(p.data.end(), bytes.begin(), bytes.end());
    }
    if (end) {
      if (!p.discard) events.push_back(Message{stream, ntohl(r.info.rcv_ppid), std::move(p.data)});
      partial.erase(stream);
    }
  }

  // Takes what usrsctp left in the mailbox.
  void collect() {
    std::deque<Mailbox::Received>& in = incoming;
    std::optional<uint32_t> space;
    {
      std::lock_guard lock(box->mu);
      // Returns early when there is neither data nor a space report, without touching the member
      // buffers.
      if (box->in.empty() && !box->send_space) return;
      // Swapping hands the mailbox the emptied containers from the last call for usrsctp to fill
      // next.
      in.swap(box->in);
      received.swap(box->received);
      space = box->send_space;
      box->send_space.reset();
    }
    // Bytes in flight are the buffer size minus free space, and the count can only go down here.
    // For example, with a 100000-byte buffer and 60000 free, unacked becomes at most 40000.
    if (space) unacked = std::min(unacked, send_buffer > *space ? send_buffer - *space : size_t{0});
    for (auto& r : in) {
      if (r.flags & MSG_NOTIFICATION) {
        auto bytes = r.in(received);
        notification.insert(notification.end(), bytes.begin(), bytes.end());
        if (r.flags & MSG_EOR) {
          on_notification(notification);
          notification.clear();
        } else if (notification.size() > 65536) {
          notification.clear();
        }
      } else {
        on_data(r);
      }
    }
    in.clear();  // both keep their storage for the next swap
    received.clear();
    // Unless a burst of messages made it large.
    if (received.capacity() > kMaxKeptReceived) received = {};
  }
};

Association::Association(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Association::Association(Association&&) noexcept = default;
Association& Association::operator=(Association&&) noexcept = default;
Association::~Association() = default;

// Order matters here. The id is registered before the socket that uses it. Options are set before
// connect. The real SO_SNDBUF is read back for collect(). Path parameters need the peer address,
// so they come after connect. Any early failure destroys impl, which closes the socket and
// deregisters the id.
Result<Association> Association::create(const Config& config, Instant now) {
  Runtime& rt = Runtime::get();
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->last_tick = now;
  impl->id = rt.add(impl->box);
  usrsctp_register_address(reinterpret_cast<void*>(impl->id));
  impl->sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, on_receive, on_send_space, 0,
                              reinterpret_cast<void*>(impl->id));
  struct socket* s = impl->sock;
  if (s == nullptr) return fail(std::string("sctp: socket: ") + std::strerror(errno));
  if (usrsctp_set_non_blocking(s, 1) != 0) return fail("sctp: non-blocking mode refused");

  linger lg{1, 0};  // closing aborts at once: nothing lingers in the process-wide stack
  int on = 1;
  // Lets this end send stream reset requests, which reset_stream() relies on.
  sctp_assoc_value reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
  sctp_initmsg init{};
  init.sinit_num_ostreams = config.streams;
  init.sinit_max_instreams = config.streams;
  bool ok = set_option(s, SOL_SOCKET, SO_LINGER, lg) && set_option(s, IPPROTO_SCTP, SCTP_NODELAY, on) &&
            set_option(s, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, on) &&
            set_option(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) &&
            set_option(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
            set_option(s, IPPROTO_SCTP, SCTP_INITMSG, init);
  // Subscribes to the four notification types that on_notification() handles.
  for (uint16_t type :
       {SCTP_ASSOC_CHANGE, SCTP_SHUTDOWN_EVENT, SCTP_SENDER_DRY_EVENT, SCTP_STREAM_RESET_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    ok = ok && set_option(s, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  if (config.send_buffer > 0) {
    // Clamped to 1 GiB so the value fits the int the option takes.
    int size = static_cast<int>(std::min<size_t>(config.send_buffer, 1u << 30));
    ok = set_option(s, SOL_SOCKET, SO_SNDBUF, size);
  }
  if (!ok) return fail(std::string("sctp: socket options: ") + std::strerror(errno));
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  // The stack may change the requested size, so the value actually in force is read back.
  if (usrsctp_getsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0 || sndbuf <= 0)
    return fail("sctp: send buffer size unknown");
  impl->send_buffer = static_cast<size_t>(sndbuf);

  sockaddr_conn local = impl->conn_addr(config.local_port);
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return fail(std::string("sctp: bind: ") + std::strerror(errno));
  sockaddr_conn remote = impl->conn_addr(config.remote_port);
  // On a non-blocking socket the handshake continues after this returns, so EINPROGRESS is
  // expected.
  if (usrsctp_connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)
    return fail(std::string("sctp: connect: ") + std::strerror(errno));
  sctp_paddrparams params{};
  std::memcpy(&params.spp_address, &remote, sizeof remote);
  // Path MTU discovery is off, so packets stay at the fixed kPathMtu.
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = kPathMtu;
  if (!set_option(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params))
    return fail(std::string("sctp: path parameters: ") + std::strerror(errno));
  // Runs usrsctp and collects at once, so any INIT packet queued by connect and any early
  // notification are not left waiting for the first tick.
  rt.advance(now);
  impl->collect();
  return Association(std::move(impl));
}

void Association::handle_input(Instant now, std::span<const uint8_t> packet) {
  Impl& a = *impl_;
  // Input does not postpone the next tick (a steady stream of packets must not starve the timers), but
  // runs an overdue one.
  if (now >= a.last_tick + kTick) {
    a.last_tick = now;
    Runtime::get().advance(now);
  }
  // A common header is 12 bytes; anything else usrsctp checks itself (CRC32c, verification tag).
  if (a.is_down || packet.size() < 12 || packet.size() > kMaxPacket) return;
  uint32_t sum;
  // Bytes 8 to 11 of the common header hold the checksum. Both sides are compared in wire byte
  // layout, because packet_checksum returns that layout.
  std::memcpy(&sum, packet.data() + 8, 4);
  if (sum != packet_checksum(packet.data(), packet.size())) return;
  // One malformed INIT would keep usrsctp busy forever (see setup_check.h).
  if (!setup_chunks_well_formed(packet)) return;
  usrsctp_conninput(reinterpret_cast<void*>(a.id), packet.data(), packet.size(), 0);
  // Any data or notifications the packet produced become events right away.
  a.collect();
}

void Association::handle_timeout(Instant now) {
  Impl& a = *impl_;
  // max keeps last_tick from moving backwards when the call comes early.
  a.last_tick = std::max(a.last_tick, now);
  Runtime::get().advance(now);
  a.collect();
}

std::optional<std::vector<uint8_t>> Association::poll_transmit() {
  Mailbox& box = *impl_->box;
  std::lock_guard lock(box.mu);
  if (box.out.empty()) return std::nullopt;
  auto p = std::move(box.out.front());
  box.out.pop_front();
  return p;
}

bool Association::poll_transmit(std::vector<uint8_t>& packet) {
  Mailbox& box = *impl_->box;
  std::lock_guard lock(box.mu);
  if (box.out.empty()) return false;
  // The caller's former buffer (empty, or the packet before) goes to the mailbox for reuse.
  std::vector<uint8_t>& front = box.out.front();
  packet.swap(front);
  box.spare.give(std::move(front));
  box.out.pop_front();
  return true;
}

// Collects first, so anything the callbacks stored since the last call is already queued.
std::optional<Event> Association::poll_event() {
  Impl& a = *impl_;
  a.collect();
  if (a.events.empty()) return std::nullopt;
  auto e = std::move(a.events.front());
  a.events.pop_front();
  return e;
}

// The next tick is due kTick after the last. A down association asks for none.
std::optional<Instant> Association::poll_timeout() const {
  if (impl_->is_down) return std::nullopt;
  return impl_->last_tick + kTick;
}

// Returns the bytes usrsctp accepted, or 0 when its buffer is full, so the caller can retry later
// instead of treating that as an error.
Result<size_t> Association::send(const SendInfo& info, std::span<const uint8_t> bytes, bool end_of_message) {
  Impl& a = *impl_;
  if (a.is_down) return fail("sctp: association is down");
  if (!a.is_up) return fail("sctp: association is not up yet");
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = info.stream;
  spa.sendv_sndinfo.snd_ppid = htonl(info.ppid);
  spa.sendv_sndinfo.snd_flags =
      static_cast<uint16_t>((info.ordered ? 0 : SCTP_UNORDERED) | (end_of_message ? SCTP_EOR : 0));
  if (info.partial) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    // A nonzero lifetime selects the time-limited policy in milliseconds. Otherwise the retransmit
    // count is used, so lifetime 0 with 3 retransmits gives a limit of 3.
    spa.sendv_prinfo.pr_policy = info.lifetime_ms ? SCTP_PR_SCTP_TTL : SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = info.lifetime_ms ? info.lifetime_ms : info.max_retransmits;
  }
  ssize_t n =
      usrsctp_sendv(a.sock, bytes.data(), bytes.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (n < 0) {
    if (errno == EWOULDBLOCK || errno == EAGAIN) return size_t{0};
    return fail(std::string("sctp: send: ") + std::strerror(errno));
  }
  a.unacked += static_cast<size_t>(n);
  return static_cast<size_t>(n);
}

size_t Association::unacknowledged() const {
  return impl_->unacked;
}

Result<void> Association::reset_stream(uint16_t stream) {
  Impl& a = *impl_;
  if (!a.is_up || a.is_down) return fail("sctp: association is not up");
  // The request is the struct followed by one 2-byte stream id, in an aligned buffer sized for
  // exactly that.
  alignas(sctp_reset_streams) uint8_t buf[sizeof(sctp_reset_streams) + sizeof(uint16_t)]{};
  auto* r = reinterpret_cast<sctp_reset_streams*>(buf);
  r->srs_assoc_id = SCTP_ALL_ASSOC;
  r->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  r->srs_number_streams = 1;
  std::memcpy(buf + offsetof(sctp_reset_streams, srs_stream_list), &stream, sizeof stream);
  if (usrsctp_setsockopt(a.sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf, sizeof buf) != 0)
    return fail(std::string("sctp: stream reset: ") + std::strerror(errno));
  return {};
}

// Starts an orderly shutdown. The Down event follows later, from the shutdown notifications.
void Association::close() {
  Impl& a = *impl_;
  if (a.is_down) return;
  usrsctp_shutdown(a.sock, SHUT_WR);
  a.collect();
}

bool Association::up() const {
  return impl_->is_up && !impl_->is_down;
}

}  // namespace tav_rtc::sctp
