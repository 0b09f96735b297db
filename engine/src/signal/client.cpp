#include "tav_engine/signal/client.h"

#include <charconv>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "tav_engine/common/diag.h"
#include "tav_engine/common/sys_error.h"
#include "tav_engine/common/text.h"
#include "tav_engine/signal/messages.h"
#include "tav_engine/signal/websocket.h"
#include "transport.h"
#include "url.h"

namespace tav_engine::signal {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxHead = 16 * 1024;
constexpr int kMaxRedirects = 3;
// A refusal's own text in the body of a non-upgrade answer is shown when it is this short.
constexpr size_t kMaxReason = 512;
// A read of a connection that poll called readable waits at most this long (a TLS record that came
// in part); without a wake-up descriptor it is also how often queued texts are looked for.
constexpr auto kReadSlice = 20ms;

struct Opened {
  Conn conn;
  std::string leftover;  // bytes after the handshake answer: the first frames
};
struct Redirect {
  std::string location;
};

// The reason a server that refuses the upgrade gives in a short plain-text body (a full server
// says so in Russian), else nothing. `body`: what came after the head so far.
std::optional<std::string> refusal_text(const ws::HttpHead& head, std::string body, Conn& conn,
                                        const std::function<std::chrono::milliseconds()>& remaining) {
  auto type = head.header("Content-Type");
  auto length = head.header("Content-Length");
  if (!type || !type->starts_with("text/plain") || !length) return std::nullopt;
  size_t size = 0;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), size);
  if (ec != std::errc{} || end != length->data() + length->size() || size == 0 || size > kMaxReason)
    return std::nullopt;
  char buf[kMaxReason];
  while (body.size() < size && remaining().count() > 0) {
    conn.set_timeouts(remaining(), remaining());
    auto n = conn.read_some(buf, sizeof buf);
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  if (body.size() < size) return std::nullopt;
  body.resize(size);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) body.pop_back();
  if (body.empty() || !common::valid_utf8(body)) return std::nullopt;
  for (unsigned char c : body)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  return body;
}

// One connection attempt with the opening handshake.
Result<std::variant<Opened, Redirect>> open_once(const WsUrl& url, const ClientOptions& opt) {
  auto deadline = Clock::now() + opt.open_timeout;
  auto conn = Conn::open(url.host, url.port, url.tls, opt.extra_ca_file, deadline);
  if (!conn) return fail(conn.error());
  std::string key = ws::new_client_key();
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
      url.target, url.host_header(), key);
  auto remaining = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  conn->set_timeouts(remaining(), remaining());
  if (auto w = conn->write_all(request); !w) return fail("ошибка отправки запроса: " + w.error());

  std::string in;
  char buf[4096];
  std::optional<size_t> end;
  while (!(end = ws::head_end(in))) {
    if (in.size() > kMaxHead) return fail("слишком длинный ответ сервера");
    if (remaining().count() <= 0) return fail("время ожидания ответа истекло");
    conn->set_timeouts(remaining(), remaining());
    auto n = conn->read_some(buf, sizeof buf);
    if (!n) return fail("ошибка чтения ответа: " + n.error());
    in.append(buf, *n);
  }
  auto head = ws::parse_head(std::string_view(in).substr(0, *end));
  if (!head) return fail(head.error());
  // "HTTP/1.1 101 Switching Protocols"
  int status = 0;
  if (head->start.starts_with("HTTP/1.") && head->start.size() >= 12 && head->start[8] == ' ')
    status = std::atoi(head->start.substr(9, 3).c_str());
  if (status >= 300 && status <= 399) {
    auto loc = head->header("Location");
    if (!loc || loc->empty()) return fail(fmt::format("перенаправление без адреса ({})", head->start));
    return Redirect{std::string(*loc)};
  }
  if (status != 101) {
    if (status >= 400)
      if (auto why = refusal_text(*head, in.substr(*end), *conn, remaining))
        return fail("справочная: " + *why);
    return fail("сервер не перешёл на WebSocket: " + head->start);
  }
  if (!head->header_has("Upgrade", "websocket") || !head->header_has("Connection", "upgrade"))
    return fail("сервер не перешёл на WebSocket: нет заголовков Upgrade");
  auto accept = head->header("Sec-WebSocket-Accept");
  if (!accept || *accept != ws::accept_key(key)) return fail("неверный Sec-WebSocket-Accept");
  if (head->header("Sec-WebSocket-Extensions") || head->header("Sec-WebSocket-Protocol"))
    return fail("сервер выбрал расширение или подпротокол, которых мы не просили");
  return Opened{std::move(*conn), in.substr(*end)};
}

Result<Opened> open_following(std::string_view url_text, const ClientOptions& opt) {
  auto url = parse_ws_url(url_text);
  if (!url) return fail(url.error());
  for (int redirects = 0;; ++redirects) {
    auto r = open_once(*url, opt);
    if (!r) return fail(r.error());
    if (auto* o = std::get_if<Opened>(&*r)) return std::move(*o);
    const auto& loc = std::get<Redirect>(*r).location;
    if (redirects == kMaxRedirects) return fail("слишком много перенаправлений");
    auto next = resolve_location(*url, loc);
    if (!next) return fail("перенаправление на " + loc + ": " + next.error());
    if (url->tls && !next->tls)
      return fail("перенаправление с wss на незащищённый адрес " + loc + " отклонено");
    url = std::move(next);
  }
}

// The signalling thread: writes queued texts, reads frames, keeps the connection alive.
class Pump {
 public:
  Pump(Conn conn, std::string leftover, Receiver<std::string> rx, std::shared_ptr<const Wake> wake,
       SignalClient::Callback cb, ClientOptions opt)
      : conn_(std::move(conn)),
        rx_(std::move(rx)),
        wake_(std::move(wake)),
        cb_(std::move(cb)),
        opt_(std::move(opt)),
        reader_(false) {
    reader_.feed(leftover);
  }

  void run() {
    SigpipeGuard no_sigpipe;
    conn_.set_timeouts(kReadSlice, opt_.dead_after);
    last_rx_ = Clock::now();
    // Frames that came with the handshake answer.
    if (!handle_frames()) return;
    char buf[16384];
    for (;;) {
      // 1. Everything queued leaves first, one frame each, in order.
      for (;;) {
        auto text = rx_.try_recv();
        if (text) {
          if (!write(ws::Op::Text, *text)) return;
          continue;
        }
        if (text.error() == RecvError::Disconnected) {
          // The client was dropped: close without waiting for the answer.
          (void)conn_.write_all(ws::encode_frame(ws::Op::Close, {}, true));
          return;
        }
        break;
      }
      // 2. Sleep until the server sends, a text is queued (or the client dropped), or the
      // keep-alive is due: an idle connection costs no wake-ups between its pings.
      auto due = last_rx_ + (ping_sent_ ? opt_.dead_after : opt_.ping_after);
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
      if (wake_->fd() < 0) wait = std::min<std::chrono::milliseconds>(wait, kReadSlice);
      auto ready = conn_.wait(wake_->fd(), wait);
      if (ready == Conn::Ready::Woken) {
        wake_->clear();
        continue;
      }
      size_t got = 0;
      if (ready == Conn::Ready::Readable) {
        auto n = conn_.read_some(buf, sizeof buf);
        if (!n) return closed(fmt::format("справочная: ошибка чтения: {}", n.error()));
        got = *n;
      }
      auto now = Clock::now();
      if (got == 0) {
        if (now - last_rx_ >= opt_.dead_after) return closed("справочная: ошибка чтения: сервер не отвечает");
        if (!ping_sent_ && now - last_rx_ >= opt_.ping_after) {
          ping_sent_ = true;
          if (!write(ws::Op::Ping, "")) return;
        }
        continue;
      }
      last_rx_ = now;
      ping_sent_ = false;
      reader_.feed(std::string_view(buf, got));
      if (!handle_frames()) return;
    }
  }

 private:
  // False when the thread must end (Closed has been reported).
  bool handle_frames() {
    for (;;) {
      auto m = reader_.next();
      if (!m) {
        closed(fmt::format("справочная: ошибка чтения: {}", m.error()));
        return false;
      }
      if (!*m) return true;
      auto& msg = **m;
      switch (msg.op) {
        case ws::Op::Text: {
          auto sig = read_sig(msg.payload);
          if (sig) {
            cb_(std::move(*sig));
          } else {
            common::diagf("справочная: непонятное сообщение {}: {}", msg.payload, sig.error());
          }
          break;
        }
        case ws::Op::Close:
          // Answer the closing handshake; the connection ends either way.
          (void)conn_.write_all(ws::encode_frame(ws::Op::Close, msg.payload.substr(0, 2), true));
          closed(fmt::format("справочная: сервер закрыл соединение {}", ws::describe_close(msg.payload)));
          return false;
        case ws::Op::Ping:
          if (!write(ws::Op::Pong, msg.payload)) return false;
          break;
        default:  // binary messages and pongs carry nothing for us
          break;
      }
    }
  }

  bool write(ws::Op op, std::string_view payload) {
    auto w = conn_.write_all(ws::encode_frame(op, payload, true));
    if (w) return true;
    closed(fmt::format("справочная: ошибка отправки: {}", w.error()));
    return false;
  }

  void closed(const std::string& line) {
    common::diag(line);
    cb_(Sig{Sig::Closed{}});
  }

  Conn conn_;
  Receiver<std::string> rx_;
  std::shared_ptr<const Wake> wake_;
  SignalClient::Callback cb_;
  ClientOptions opt_;
  ws::Reader reader_;
  Clock::time_point last_rx_;
  bool ping_sent_ = false;
};

}  // namespace

Result<SignalClient> SignalClient::connect(std::string_view url, Callback callback,
                                           const ClientOptions& options) {
  std::optional<Opened> opened;
  {
    SigpipeGuard no_sigpipe;
    auto r = open_following(url, options);
    if (!r) return fail(fmt::format("справочная {}: {}", url, r.error()));
    opened = std::move(*r);
  }
  auto [tx, rx] = make_chan<std::string>();
  auto wake = std::make_shared<const Wake>();
  try {
    auto pump = std::make_shared<Pump>(std::move(opened->conn), std::move(opened->leftover), std::move(rx),
                                       wake, std::move(callback), options);
    std::thread([pump] { pump->run(); }).detach();
  } catch (const std::system_error& e) {
    return fail(fmt::format("справочная {}: поток не запущен: {}", url, common::sys_text(e.code())));
  }
  return SignalClient(std::move(tx), std::move(wake));
}

SignalClient::SignalClient(Sender<std::string> tx, std::shared_ptr<const Wake> wake)
    : tx_(std::move(tx)), wake_(std::move(wake)) {}

SignalClient::SignalClient(SignalClient&& o) noexcept = default;

SignalClient& SignalClient::operator=(SignalClient&& o) noexcept {
  if (this != &o) {
    drop();
    tx_ = std::move(o.tx_);
    wake_ = std::move(o.wake_);
  }
  return *this;
}

SignalClient::~SignalClient() {
  drop();
}

void SignalClient::drop() {
  // The thread sleeps until told: the last sender gone is news it must hear to close.
  tx_.reset();
  if (wake_) wake_->wake();
  wake_.reset();
}

void SignalClient::send(const common::Json& msg) const {
  tx_.send(wire_text(msg));
  if (wake_) wake_->wake();
}

SignalClient::Callback post_to(EvSender events) {
  return [events = std::move(events)](Sig sig) { events.send(Ev{Ev::Sig{std::move(sig)}}); };
}

}  // namespace tav_engine::signal
