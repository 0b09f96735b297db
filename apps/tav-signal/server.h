#pragma once
// The signalling server's network side: one epoll loop on one thread serving every connection
// (plain TCP for "ws", TLS for "wss"), the HTTP upgrade at "/ws", WebSocket framing, keep-alive
// and time limits. What the messages mean is the hub's business.
//
// Every connection takes a place (`Places`): no address and no network takes more than its share,
// and when all are taken a connection past its turn gives way to a newcomer, by what the hub
// says each is doing.
// Whoever is refused, or gives way, is told why: in an "error" message after the upgrade while a
// few spare descriptors allow it, otherwise at once (an HTTP answer before the upgrade, the
// "error" and the close frame after it) with the connection closed in the same moment.
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "diag_every.h"
#include "hub.h"
#include "places.h"
#include "settings.h"
#include "tav_engine/result.h"
#include "tav_engine/signal/websocket.h"

namespace tav_signal {

struct Endpoint {
  bool tls = false;
  std::string url;  // e.g. "ws://127.0.0.1:8080/ws"
};

class Server final : public HubIo {
 public:
  // Holds no more than `capacity` connections with a place (see `connection_capacity`).
  static tav_engine::Result<std::unique_ptr<Server>> create(const Settings& settings, size_t capacity);
  ~Server() override;

  const std::vector<Endpoint>& endpoints() const { return endpoints_; }
  // Serves until `stop_fd` (e.g. a signalfd) becomes readable; then tells every client that the
  // server stops ("error" and a close frame) and returns within a few seconds.
  void run(int stop_fd);

  void send_text(ConnId to, std::string text) override;
  void close(ConnId who) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  enum class State : uint8_t { Tls, Http, Open, Closing };
  struct Conn {
    ConnId id = 0;
    int fd = -1;
    std::string source;   // the client's address as the pairing limits count it
    std::string network;  // the network its place is counted under
    bool placed = false;  // holds a place; otherwise it is only being told why not
    std::unique_ptr<SSL, SslFree> ssl;
    State state = State::Http;
    bool in_hub = false;
    bool dead = false;
    bool ping_sent = false;
    bool want_write = false;  // TLS needs the socket writable to go on
    uint32_t events = 0;      // current epoll interest
    std::string head;         // the HTTP request so far
    tav_engine::signal::ws::Reader reader;
    std::string out;
    size_t out_pos = 0;
    Clock::time_point deadline;  // opening or closing must end by then
    Clock::time_point last_rx;
    Clock::time_point opened_at;  // the WebSocket upgrade
    bool write_shut = false;      // closing: our last bytes are out, waiting for the peer's end
    std::string refusal;          // why it has no place: told after the upgrade, then closed
    bool restand = false;         // the hub may have changed what it is doing
    bool answered = false;        // it has answered the challenge
    explicit Conn(tav_engine::signal::ws::Limits limits) : reader(true, limits) {}
  };

  Server(const Settings& settings, size_t capacity);
  tav_engine::Result<void> listen_on(const std::string& addr, bool tls);
  void accept_all(int lfd, bool tls);
  // Takes one waiting connection on the reserve descriptor and tells it the server is full;
  // false when none was waiting.
  bool refuse_one(int lfd, bool tls);
  // Tells a connection that had a place why it loses it, and ends it.
  void give_way(ConnId id);
  size_t passing() const { return conns_.size() - places_.taken(); }
  void on_event(Conn& c, uint32_t events);
  void read_some(Conn& c);
  void on_head(Conn& c);
  void on_frames(Conn& c);
  void queue(Conn& c, std::string bytes);
  void flush(Conn& c);
  void fail_ws(Conn& c, uint16_t code);
  // An "error" with the reason, then the close with `code`.
  void tell_and_close(Conn& c, std::string_view why, uint16_t code = 1008);
  // The reason in the form the connection's state allows, and its end in this moment: for one
  // that may not wait for the client's end (no spare descriptor is left for that).
  void tell_now(Conn& c, std::string_view why);
  void closing(Conn& c, std::string last);
  void update_interest(Conn& c);
  void kill(Conn& c);
  void reap();
  void forget_source(const std::string& source);
  void sweep();
  // Has what the connection does looked at again (`settle`), after the hub's present step.
  void restand(Conn& c);
  void settle();
  void stop();

  const Settings& settings_;
  Hub hub_;
  int ep_ = -1;
  std::unique_ptr<SSL_CTX, CtxFree> tls_ctx_;
  std::vector<std::pair<int, bool>> listeners_;  // fd, tls
  std::vector<Endpoint> endpoints_;
  std::unordered_map<ConnId, std::unique_ptr<Conn>> conns_;
  std::unordered_map<std::string, size_t> from_;  // source -> its connections
  Places places_;
  std::vector<ConnId> dying_;
  std::vector<ConnId> restanding_;
  ConnId next_id_ = 1000;
  int reserve_fd_ = -1;  // given up for a moment to accept and close when descriptors run out
  // Pressure on the accept path, logged for as long as it lasts.
  DiagEvery no_descriptors_, giving_way_;
};

}  // namespace tav_signal
