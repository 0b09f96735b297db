#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "descriptors.h"
#include "networks.h"
#include "tav_engine/common/base64.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/sys_error.h"
#include "tav_engine/common/text.h"
#include "tav_engine/signal/messages.h"

namespace tav_signal {

namespace ws = tav_engine::signal::ws;
using tav_engine::fail;
using tav_engine::Result;
using namespace std::chrono_literals;

namespace {

constexpr ConnId kStopId = 0;  // epoll tags below 1000 are the stop fd, the listeners and the store
constexpr ConnId kStoreId = 999;
// Opening (TLS and HTTP) must finish within this; a closing handshake within kCloseTime.
constexpr auto kOpenTime = 10s;
constexpr auto kCloseTime = 5s;
// Keep-alive of open connections: a ping after kPingAfter without any byte from the client, the
// connection dropped after kDeadAfter.
constexpr auto kPingAfter = 30s;
constexpr auto kDeadAfter = 75s;
constexpr size_t kMaxHead = 8192;
constexpr size_t kMaxOut = 4u << 20;
// Connections of an address beyond its share that are still told why in an "error" message;
// beyond those the refusal is said the moment the connection is taken.
constexpr size_t kToldRefusals = 16;
constexpr std::string_view kServerFull = "справочная переполнена: свободных соединений нет, повторите позже";
constexpr std::string_view kTooSlow = "запрос на соединение не пришёл вовремя";
constexpr std::string_view kGaveWay = "справочная переполнена: ваше соединение закрыто, чтобы принять другое";
constexpr std::string_view kStopped = "справочная остановлена: повторите позже";
// A stopping server waits this long at most for its last words to leave and the clients to close.
constexpr auto kStopTime = 2s;
// Messages of the signalling protocol are small; an SDP offer is a few kilobytes.
constexpr ws::Limits kLimits{1u << 20, 1u << 20};

std::string ssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "ошибка TLS";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string http_answer(std::string_view status, std::string_view extra = {}) {
  return fmt::format("HTTP/1.1 {}\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n", status, extra);
}

// An HTTP answer with `why` for a person to read.
std::string http_text(std::string_view status, std::string_view why) {
  const std::string body = std::string(why) + "\n";
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nRetry-After: "
      "60\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
}

// Reads and drops what the client sent so far, so that closing does not reset the connection
// under our last words.
void drain(int fd) {
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

// Refuses a connection just taken, in a moment of its own descriptor: an HTTP answer with the
// reason, without waiting for the request. What the client sent so far is read first, so that
// closing does not reset the connection under the answer. Over TLS nothing readable can be said
// without a handshake: the connection is only closed.
void answer_at_once(int fd, bool tls, std::string_view why) {
  if (!tls) {
    drain(fd);
    const std::string answer = http_text("503 Service Unavailable", why);
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
  }
  ::close(fd);
}

Result<std::pair<std::string, std::string>> split_host_port(const std::string& addr) {
  std::string host, port;
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return fail("неверный адрес " + addr);
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return fail("в адресе " + addr + " нет порта");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return fail("неверный адрес " + addr);
  return std::pair{host, port};
}

}  // namespace

Server::Server(const Settings& settings, size_t capacity)
    : settings_(settings), hub_(settings, *this), places_(capacity, settings.max_per_network) {
  reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Server::~Server() {
  if (reserve_fd_ >= 0) ::close(reserve_fd_);
  for (auto& [id, c] : conns_) {
    c->ssl.reset();
    ::close(c->fd);
  }
  for (auto [fd, tls] : listeners_) ::close(fd);
  if (ep_ >= 0) ::close(ep_);
}

Result<std::unique_ptr<Server>> Server::create(const Settings& settings, size_t capacity) {
  std::unique_ptr<Server> s(new Server(settings, capacity));
  s->ep_ = epoll_create1(EPOLL_CLOEXEC);
  if (s->ep_ < 0) return fail(std::string("epoll: ") + tav_engine::common::sys_text(errno));
  if (settings.tls_listen) {
    s->tls_ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* ctx = s->tls_ctx_.get();
    if (!ctx) return fail("TLS: " + ssl_error_text());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Idle connections give their TLS buffers back.
    SSL_CTX_set_mode(
        ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Clients reconnect rarely; a session cache would only hold memory for every connection.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    if (SSL_CTX_use_certificate_chain_file(ctx, settings.cert_file.c_str()) != 1)
      return fail("не удалось прочитать сертификат " + settings.cert_file + ": " + ssl_error_text());
    if (SSL_CTX_use_PrivateKey_file(ctx, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      return fail("не удалось прочитать ключ " + settings.key_file + ": " + ssl_error_text());
    if (SSL_CTX_check_private_key(ctx) != 1) return fail("ключ не подходит к сертификату");
    if (auto r = s->listen_on(*settings.tls_listen, true); !r) return fail(r.error());
  }
  if (settings.listen) {
    if (auto r = s->listen_on(*settings.listen, false); !r) return fail(r.error());
  }
  if (auto r = s->hub_.open_store(); !r) return fail(r.error());
  if (const int fd = s->hub_.store_fd(); fd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kStoreId;
    epoll_ctl(s->ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  return s;
}

Result<void> Server::listen_on(const std::string& addr, bool tls) {
  auto hp = split_host_port(addr);
  if (!hp) return fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res); rc != 0)
    return fail(fmt::format("адрес {}: {}", addr, tav_engine::common::resolver_text(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("адрес {}: {}", addr, tav_engine::common::sys_text(errno)));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 4096) != 0) {
    int e = errno;
    ::close(fd);
    return fail(fmt::format("не удалось слушать {}: {}", addr, tav_engine::common::sys_text(e)));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  std::string shown;
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    shown = fmt::format("[{}]", host);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    shown = host;
  }
  ConnId tag = 1 + listeners_.size();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag;
  epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  listeners_.emplace_back(fd, tls);
  endpoints_.push_back({tls, fmt::format("{}://{}:{}/ws", tls ? "wss" : "ws", shown, port)});
  return {};
}

void Server::run(int stop_fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStopId;
  epoll_ctl(ep_, EPOLL_CTL_ADD, stop_fd, &ev);
  std::vector<epoll_event> events(256);
  auto next_sweep = Clock::now() + 1s;
  for (;;) {
    int n = epoll_wait(ep_, events.data(), int(events.size()), 1000);
    if (n < 0 && errno != EINTR) {
      tav_engine::common::diagf("tav-signal: epoll: {}", tav_engine::common::sys_text(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      ConnId tag = events[i].data.u64;
      if (tag == kStopId) return stop();
      if (tag == kStoreId) {
        hub_.store_synced();
        reap();
        settle();
        continue;
      }
      if (tag <= listeners_.size()) {
        accept_all(listeners_[tag - 1].first, listeners_[tag - 1].second);
        reap();
        settle();
        continue;
      }
      auto it = conns_.find(tag);
      if (it != conns_.end() && !it->second->dead) on_event(*it->second, events[i].events);
      reap();
      settle();
    }
    if (Clock::now() >= next_sweep) {
      sweep();
      reap();
      settle();
      next_sweep = Clock::now() + 1s;
    }
  }
}

void Server::accept_all(int lfd, bool tls) {
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        no_descriptors_.say(
            fmt::format("tav-signal: нет свободных дескрипторов: {}", tav_engine::common::sys_text(errno)),
            Clock::now());
        // The waiting connections would wake the listener again and again, and keep those behind
        // them waiting: each is taken off and told at once.
        while (refuse_one(lfd, tls)) {
        }
      }
      return;
    }
    std::string source = source_key(reinterpret_cast<const sockaddr*>(&from));
    std::string network = network_of(source);
    // No address takes more than its share of the server's connections, nor does a network.
    const size_t mine = from_.contains(source) ? from_.at(source) : 0;
    std::string refusal;
    ConnId gives_way = 0;
    if (mine >= settings_.max_per_address) {
      refusal =
          fmt::format("слишком много соединений с вашего адреса: не больше {}", settings_.max_per_address);
      if (mine >= settings_.max_per_address + kToldRefusals) {
        answer_at_once(fd, tls, refusal);
        continue;
      }
    } else {
      auto verdict = places_.ask(network, Clock::now());
      switch (verdict.kind) {
        case Places::Verdict::Take:
          break;
        case Places::Verdict::TakeFromOther:
          gives_way = verdict.gives_way;
          break;
        case Places::Verdict::NetworkFull:
          refusal =
              fmt::format("слишком много соединений из вашей сети: не больше {}", settings_.max_per_network);
          break;
        case Places::Verdict::AllFull:
          refusal = kServerFull;
          break;
      }
    }
    if (!refusal.empty() && passing() >= kPassing) {
      answer_at_once(fd, tls, refusal);
      continue;
    }
    if (gives_way) {
      giving_way_.say(fmt::format("tav-signal: все соединения заняты: соединение из сети {} уступает место "
                                  "соединению из сети {}",
                                  conns_.at(gives_way)->network, network),
                      Clock::now());
      give_way(gives_way);
      reap();  // one that went without a word gives its descriptor back before the next is taken
    }
    ++from_[source];
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>(kLimits);
    c->id = next_id_++;
    c->fd = fd;
    c->source = std::move(source);
    c->network = std::move(network);
    c->refusal = std::move(refusal);
    c->deadline = Clock::now() + kOpenTime;
    if (tls) {
      c->ssl.reset(SSL_new(tls_ctx_.get()));
      if (!c->ssl) {
        ::close(fd);
        forget_source(c->source);
        continue;
      }
      SSL_set_fd(c->ssl.get(), fd);
      SSL_set_accept_state(c->ssl.get());
      c->state = State::Tls;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c->id;
    c->events = EPOLLIN;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      c->ssl.reset();
      ::close(fd);
      forget_source(c->source);
      continue;
    }
    if (c->refusal.empty()) {
      places_.take(c->id, c->network, Clock::now());
      c->placed = true;
    }
    conns_.emplace(c->id, std::move(c));
  }
}

bool Server::refuse_one(int lfd, bool tls) {
  if (reserve_fd_ < 0) return false;
  ::close(reserve_fd_);
  int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) answer_at_once(fd, tls, kServerFull);
  reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0;
}

void Server::give_way(ConnId id) {
  Conn& c = *conns_.at(id);
  places_.give_back(c.id);
  c.placed = false;
  // It now lives on the reserve; when that is spent it is told at once and goes.
  if (passing() > kPassing) return tell_now(c, kGaveWay);
  if (c.state != State::Open) {
    c.refusal = kGaveWay;  // told once its upgrade is done
    return;
  }
  if (c.in_hub) {
    c.in_hub = false;
    hub_.closed(c.id);
  }
  if (c.dead || c.state != State::Open) return;
  tell_and_close(c, kGaveWay);
  if (!c.dead) update_interest(c);
}

void Server::tell_and_close(Conn& c, std::string_view why, uint16_t code) {
  namespace sig = tav_engine::signal;
  queue(c, ws::encode_frame(ws::Op::Text, sig::wire_text(sig::sig_json({sig::Sig::Error{std::string(why)}})),
                            false));
  if (!c.dead) fail_ws(c, code);
}

void Server::tell_now(Conn& c, std::string_view why) {
  if (c.dead) return;
  if (c.in_hub) {
    c.in_hub = false;
    hub_.closed(c.id);
  }
  if (c.dead) return;
  // Over TLS before the handshake nothing readable can be said: the connection is only closed.
  if (c.state == State::Open) {
    tell_and_close(c, why);
  } else if (c.state == State::Http) {
    closing(c, http_text(why == kTooSlow ? "408 Request Timeout" : "503 Service Unavailable", why));
  }
  if (!c.dead) drain(c.fd);
  kill(c);
}

void Server::on_event(Conn& c, uint32_t events) {
  if (c.state == State::Tls) {
    ERR_clear_error();
    int r = SSL_do_handshake(c.ssl.get());
    if (r != 1) {
      int e = SSL_get_error(c.ssl.get(), r);
      c.want_write = e == SSL_ERROR_WANT_WRITE;
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return kill(c);
      }
      return update_interest(c);
    }
    c.want_write = false;
    c.state = State::Http;
  }
  if (events & EPOLLOUT) flush(c);
  if (!c.dead && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) read_some(c);
  if (!c.dead) update_interest(c);
}

void Server::read_some(Conn& c) {
  static char buf[65536];
  // Bounded per turn so one busy client cannot starve the others; epoll reports the rest.
  for (int round = 0; round < 4 && !c.dead; ++round) {
    size_t n = 0;
    if (c.ssl) {
      ERR_clear_error();
      int r = SSL_read_ex(c.ssl.get(), buf, sizeof buf, &n);
      if (r != 1) {
        int e = SSL_get_error(c.ssl.get(), r);
        ERR_clear_error();
        if (e == SSL_ERROR_WANT_READ) return;
        if (e == SSL_ERROR_WANT_WRITE) {
          c.want_write = true;
          return;
        }
        return kill(c);
      }
    } else {
      ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      if (r <= 0) return kill(c);
      n = size_t(r);
    }
    c.last_rx = Clock::now();
    c.ping_sent = false;
    std::string_view data(buf, n);
    if (c.state == State::Http) {
      c.head.append(data);
      on_head(c);
    } else if (c.state == State::Open) {
      c.reader.feed(data);
      on_frames(c);
    }
    // While closing, whatever the client still sends is dropped.
  }
}

void Server::on_head(Conn& c) {
  auto end = ws::head_end(c.head);
  if (!end) {
    if (c.head.size() > kMaxHead) closing(c, http_answer("431 Request Header Fields Too Large"));
    return;
  }
  auto reject = [&](std::string_view status, std::string_view extra = {}) {
    c.head.clear();
    closing(c, http_answer(status, extra));
  };
  auto head = ws::parse_head(std::string_view(c.head).substr(0, *end));
  if (!head) return reject("400 Bad Request");
  // "GET /ws HTTP/1.1", the query is ignored.
  std::string_view start = head->start;
  if (!start.starts_with("GET ") || !start.ends_with(" HTTP/1.1")) return reject("400 Bad Request");
  std::string_view target = start.substr(4, start.size() - 4 - 9);
  std::string_view path = target.substr(0, target.find('?'));
  if (path != "/ws") return reject("404 Not Found");
  if (!head->header_has("Upgrade", "websocket") || !head->header_has("Connection", "upgrade"))
    return reject("426 Upgrade Required", "Upgrade: websocket\r\n");
  if (head->header("Sec-WebSocket-Version") != "13")
    return reject("426 Upgrade Required", "Sec-WebSocket-Version: 13\r\n");
  auto key = head->header("Sec-WebSocket-Key");
  auto raw = key ? tav_engine::common::b64_decode(*key) : std::nullopt;
  if (!raw || raw->size() != 16) return reject("400 Bad Request");
  queue(c, fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: {}\r\n\r\n",
                       ws::accept_key(*key)));
  std::string rest = c.head.substr(*end);
  c.head.clear();
  c.head.shrink_to_fit();
  c.state = State::Open;
  if (!c.refusal.empty()) return tell_and_close(c, c.refusal);
  c.last_rx = c.opened_at = Clock::now();
  // Its first step from now: to answer the challenge.
  if (c.placed) places_.asked(c.id, c.opened_at);
  c.in_hub = true;
  hub_.opened(c.id, c.source);
  restand(c);
  if (c.dead || c.state != State::Open) return;
  if (!rest.empty()) {
    c.reader.feed(rest);
    on_frames(c);
  }
}

void Server::on_frames(Conn& c) {
  while (!c.dead && c.state == State::Open) {
    auto m = c.reader.next();
    if (!m) {
      bool too_big = m.error().find("длиннее") != std::string::npos;
      if (too_big)
        return tell_and_close(
            c, fmt::format("сообщение длиннее {} МиБ: соединение закрыто", kLimits.max_message >> 20), 1009);
      return tell_and_close(c, "нарушен протокол WebSocket: соединение закрыто", 1002);
    }
    if (!*m) break;
    auto& msg = **m;
    switch (msg.op) {
      case ws::Op::Text:
        if (!tav_engine::common::valid_utf8(msg.payload))
          return tell_and_close(c, "сообщение не в кодировке UTF-8: соединение закрыто", 1007);
        if (c.placed && !std::exchange(c.answered, true))
          places_.answered_in(c.id, Clock::now() - c.opened_at);
        hub_.message(c.id, msg.payload);
        restand(c);
        break;
      case ws::Op::Binary:
        // The protocol speaks text only.
        return tell_and_close(c, "двоичные сообщения не принимаются: соединение закрыто", 1003);
      case ws::Op::Ping:
        queue(c, ws::encode_frame(ws::Op::Pong, msg.payload, false));
        break;
      case ws::Op::Close:
        closing(c, ws::encode_frame(ws::Op::Close, msg.payload.substr(0, 2), false));
        break;
      default:
        break;
    }
  }
  if (!c.dead && c.reader.held() == 0) c.reader.shrink();
}

void Server::fail_ws(Conn& c, uint16_t code) {
  closing(c, ws::encode_frame(ws::Op::Close, ws::close_payload(code), false));
}

void Server::closing(Conn& c, std::string last) {
  // The connection ends once its last bytes are out (or at the deadline, if they never leave).
  c.state = State::Closing;
  c.deadline = Clock::now() + kCloseTime;
  queue(c, std::move(last));
}

void Server::send_text(ConnId to, std::string text) {
  auto it = conns_.find(to);
  if (it == conns_.end() || it->second->dead || it->second->state != State::Open) return;
  Conn& c = *it->second;
  restand(c);
  queue(c, ws::encode_frame(ws::Op::Text, text, false));
  if (!c.dead) update_interest(c);
}

void Server::restand(Conn& c) {
  if (c.placed && !std::exchange(c.restand, true)) restanding_.push_back(c.id);
}

// What the hub's last steps made of the connections they touched, for who gives way.
void Server::settle() {
  const auto now = Clock::now();
  for (ConnId id : restanding_) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    Conn& c = *it->second;
    c.restand = false;
    if (c.placed && c.in_hub && !c.dead) places_.stand(id, hub_.standing(id), now);
  }
  restanding_.clear();
}

void Server::stop() {
  // Everyone is told, in the form its state allows, and the server waits a moment for its words
  // to leave (and for the clients' own ends) before it goes. The hub hears of none of it: its
  // pairings end with the server, and what it keeps is written as it stands.
  for (auto& [id, cp] : conns_) {
    Conn& c = *cp;
    c.in_hub = false;
    if (c.dead || c.state == State::Closing) continue;
    if (c.state == State::Open) {
      tell_and_close(c, kStopped, 1001);
    } else if (c.state == State::Http) {
      closing(c, http_text("503 Service Unavailable", kStopped));
    } else {
      kill(c);  // over TLS before the handshake nothing readable can be said
    }
    if (!c.dead) update_interest(c);
  }
  reap();
  for (auto& [fd, tls] : listeners_) epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  const auto until = Clock::now() + kStopTime;
  std::vector<epoll_event> events(256);
  while (!conns_.empty() && Clock::now() < until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    const int n = epoll_wait(ep_, events.data(), int(events.size()), int(std::max<int64_t>(1, left.count())));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      auto it = conns_.find(events[i].data.u64);
      if (it != conns_.end() && !it->second->dead) on_event(*it->second, events[i].events);
    }
    reap();
  }
  hub_.flush();
}

void Server::close(ConnId who) {
  auto it = conns_.find(who);
  if (it == conns_.end() || it->second->dead || it->second->state == State::Closing) return;
  Conn& c = *it->second;
  if (c.state != State::Open) return kill(c);
  fail_ws(c, 1000);
  if (!c.dead) update_interest(c);
}

void Server::queue(Conn& c, std::string bytes) {
  if (c.out.size() - c.out_pos + bytes.size() > kMaxOut) return kill(c);
  if (c.out_pos == c.out.size()) {
    c.out = std::move(bytes);
    c.out_pos = 0;
  } else {
    c.out.append(bytes);
  }
  flush(c);
}

void Server::flush(Conn& c) {
  while (c.out_pos < c.out.size() && !c.dead) {
    const char* p = c.out.data() + c.out_pos;
    size_t left = c.out.size() - c.out_pos;
    if (c.ssl) {
      if (c.state == State::Tls) return;
      ERR_clear_error();
      size_t n = 0;
      int r = SSL_write_ex(c.ssl.get(), p, left, &n);
      if (r != 1) {
        int e = SSL_get_error(c.ssl.get(), r);
        ERR_clear_error();
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return;
        return kill(c);
      }
      c.out_pos += n;
    } else {
      ssize_t n = ::send(c.fd, p, left, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        return kill(c);
      }
      c.out_pos += size_t(n);
    }
  }
  if (c.out_pos == c.out.size()) {
    c.out.clear();
    if (c.out.capacity() > 4096) c.out.shrink_to_fit();
    c.out_pos = 0;
    // Our side is done: say so, and read (dropping it) until the peer ends too or the close
    // time runs out, so the close frame is not lost to a reset.
    if (c.state == State::Closing && !c.write_shut) {
      c.write_shut = true;
      if (c.ssl) {
        ERR_clear_error();
        SSL_shutdown(c.ssl.get());
        ERR_clear_error();
      }
      ::shutdown(c.fd, SHUT_WR);
    }
  }
}

void Server::update_interest(Conn& c) {
  uint32_t want = EPOLLIN;
  if (c.out_pos < c.out.size() || c.want_write) want |= EPOLLOUT;
  if (want == c.events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.id;
  epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  c.events = want;
}

void Server::kill(Conn& c) {
  if (c.dead) return;
  c.dead = true;
  if (c.placed) {
    places_.give_back(c.id);
    c.placed = false;
  }
  dying_.push_back(c.id);
}

void Server::forget_source(const std::string& source) {
  auto it = from_.find(source);
  if (it != from_.end() && --it->second == 0) from_.erase(it);
}

void Server::reap() {
  while (!dying_.empty()) {
    ConnId id = dying_.back();
    dying_.pop_back();
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    std::unique_ptr<Conn> c = std::move(it->second);
    conns_.erase(it);
    epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
    if (c->ssl) {
      ERR_clear_error();
      if (c->state != State::Tls) SSL_shutdown(c->ssl.get());
      ERR_clear_error();
    }
    c->ssl.reset();
    ::close(c->fd);
    forget_source(c->source);
    // The hub may queue frames to others (never to this one, which is gone).
    if (c->in_hub) hub_.closed(id);
  }
}

void Server::sweep() {
  hub_.tick();
  auto now = Clock::now();
  for (DiagEvery* d : {&no_descriptors_, &giving_way_}) d->tick(now);
  for (auto& [id, cp] : conns_) {
    Conn& c = *cp;
    if (c.dead) continue;
    if (c.state != State::Open) {
      // One still opening is told why it is closed; one closing was told already.
      if (now >= c.deadline) {
        if (c.state == State::Http)
          tell_now(c, c.refusal.empty() ? kTooSlow : std::string_view(c.refusal));
        else
          kill(c);
      }
      continue;
    }
    if (now - c.opened_at >= std::chrono::seconds(settings_.unbound_time_s) && !hub_.engaged(c.id)) {
      // Neither host nor operator: it only holds a connection.
      tell_and_close(c,
                     fmt::format("соединение закрыто: за {} с по нему не зарегистрировался компьютер и не "
                                 "запрошено подключение",
                                 settings_.unbound_time_s),
                     1000);
      if (!c.dead) update_interest(c);
      continue;
    }
    auto idle = now - c.last_rx;
    if (idle >= kDeadAfter) {
      // Told in case only its answers are lost; it is not waited for.
      tell_now(c, fmt::format("соединение закрыто: от клиента ничего не приходило {} с",
                              std::chrono::duration_cast<std::chrono::seconds>(kDeadAfter).count()));
    } else if (idle >= kPingAfter && !c.ping_sent) {
      c.ping_sent = true;
      queue(c, ws::encode_frame(ws::Op::Ping, {}, false));
      if (!c.dead) update_interest(c);
    }
  }
}

}  // namespace tav_signal
