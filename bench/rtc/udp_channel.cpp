// Data-channel throughput between two processes over real UDP on loopback, as two copies of the
// program on one machine: the sender keeps a window of bytes buffered on "clip", the receiver counts.
// Datagrams move in batches (one system call for many), as on the session's socket.
//
//   bench_rtc_udp_channel [--window MiB] [--total MiB] [--message KiB] [--runs N]
//
// Prints one line per run: MB/s, the sender's and receiver's CPU time per MB, and "LOST" with the
// reason when the connection went down before every byte arrived (exit code 1 then).
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <usrsctp.h>
#include "tav_engine/net/datagrams.h"
#include "tav_rtc/rtc.h"

using namespace tav_rtc;

namespace {

Instant now() {
  return std::chrono::steady_clock::now();
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Length-prefixed messages over a pipe, for the SDP exchange and the results.
bool put(int fd, const std::string& s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  return write(fd, &n, 4) == 4 && write(fd, s.data(), n) == static_cast<ssize_t>(n);
}

std::optional<std::string> get(int fd) {
  uint32_t n = 0;
  if (read(fd, &n, 4) != 4 || n > (1u << 20)) return std::nullopt;
  std::string s(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, s.data() + got, n - got);
    if (r <= 0) return std::nullopt;
    got += static_cast<size_t>(r);
  }
  return s;
}

struct Side {
  Rtc rtc;
  int fd = -1;
  Addr local;
  std::optional<ChannelId> clip;
  bool closed = false;
  uint64_t received = 0;
  std::unique_ptr<tav_engine::net::SendBatch> out;
  std::unique_ptr<tav_engine::net::RecvBatch> in;

  static Side make() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) std::exit(2);
    int size = 4 << 20;  // as the session's socket
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    Addr local = *Addr::from_sockaddr(reinterpret_cast<sockaddr*>(&bound));
    auto rtc = Rtc::create({}, now());
    if (!rtc) std::exit(2);
    Side s{std::move(*rtc), fd, local};
    s.out = std::make_unique<tav_engine::net::SendBatch>(fd);
    s.in = std::make_unique<tav_engine::net::RecvBatch>(2048, tav_engine::net::receive_coalesced(fd));
    if (!s.rtc.add_local_candidate({CandidateKind::Host, local, local})) std::exit(2);
    return s;
  }

  // Takes everything the connection has to say. Datagrams gather in the batch (which sends
  // itself when full) and leave at the latest with `flush`.
  Instant drain(bool flush = true) {
    for (;;) {
      auto out = rtc.poll_output();
      if (!out) std::exit(3);
      if (auto* t = std::get_if<Timeout>(&*out)) {
        if (flush) this->out->flush();
        return t->at;
      }
      if (auto* t = std::get_if<Transmit>(&*out)) {
        this->out->push(t->destination, t->bytes);
        rtc.recycle(std::move(t->bytes));
        continue;
      }
      const auto& e = std::get<Event>(*out);
      if (auto* o = std::get_if<ChannelOpen>(&e); o && o->label == "clip") clip = o->id;
      if (auto* d = std::get_if<ChannelData>(&e)) received += d->data.size();
      if (auto* c = std::get_if<ChannelClose>(&e); c && clip && c->id == *clip) closed = true;
    }
  }

  // Waits for datagrams or the connection's next wake-up, at most `cap`, and feeds what came.
  void turn(std::chrono::milliseconds cap) {
    Instant wake = drain();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now());
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::clamp(wait, std::chrono::milliseconds(0), cap).count()));
    for (int i = 0; i < 4 && in->read(fd); ++i) {
      for (const auto& r : in->datagrams()) {
        Datagram d{r.source, local, r.bytes};
        if (!rtc.accepts(d)) continue;
        (void)rtc.handle_input(now(), d);
        // What each datagram brings about is taken at once, as the session does: its buffers go
        // back to the connection for the next packets instead of piling up over a whole batch.
        drain(false);
      }
    }
    drain();
    if (now() >= wake) (void)rtc.handle_timeout(now());
  }
};

struct Options {
  size_t window = 16u << 20;
  size_t total = 512u << 20;
  size_t message = 64u << 10;
  int runs = 3;
};

// The receiver: answers, counts bytes until the total arrived, reports its CPU time.
int receiver(int in, int out, const Options& o) {
  Side s = Side::make();
  auto offer = get(in);
  if (!offer) return 2;
  auto answer = s.rtc.accept_offer(*offer);
  if (!answer || !put(out, answer->sdp)) return 2;
  auto deadline = now() + std::chrono::seconds(120);
  double c0 = 0;
  bool started = false;
  while (s.received < o.total && !s.closed && now() < deadline) {
    s.turn(std::chrono::milliseconds(50));
    if (!started && s.received > 0) {
      started = true;
      c0 = cpu_seconds();
    }
  }
  // Keep answering for a moment so the sender sees the last acknowledgements.
  for (auto end = now() + std::chrono::milliseconds(300); now() < end;) s.turn(std::chrono::milliseconds(20));
  sctpstat st{};
  usrsctp_get_stat(&st);
  put(out, std::to_string(s.received) + " " + std::to_string(cpu_seconds() - c0) + " " +
               std::to_string(st.sctps_recvdupdata));
  return 0;
}

int sender(int in, int out, const Options& o) {
  Side s = Side::make();
  auto offer = s.rtc.create_offer(default_offer_spec(false));
  if (!offer || !put(out, offer->sdp)) return 2;
  auto answer = get(in);
  if (!answer || !s.rtc.accept_answer(std::move(offer->pending), *answer)) return 2;
  auto deadline = now() + std::chrono::seconds(30);
  while (!(s.clip && s.rtc.channel_open(*s.clip)) && now() < deadline) s.turn(std::chrono::milliseconds(20));
  if (!s.clip) {
    std::printf("no connection\n");
    return 1;
  }
  std::vector<uint8_t> chunk(o.message, 0x5a);
  size_t sent = 0;
  auto t0 = now();
  double c0 = cpu_seconds();
  deadline = t0 + std::chrono::seconds(120);
  while (sent < o.total && !s.closed && now() < deadline) {
    while (sent < o.total && s.rtc.channel_buffered_amount(*s.clip) + chunk.size() <= o.window &&
           s.rtc.channel_write(*s.clip, chunk, true))
      sent += chunk.size();
    s.turn(std::chrono::milliseconds(5));
  }
  // Until the receiver has everything (it reports), keep the connection serviced.
  std::optional<std::string> result;
  int flags = fcntl(in, F_GETFL);
  fcntl(in, F_SETFL, flags | O_NONBLOCK);
  uint32_t len = 0;
  size_t have = 0;
  std::string text;
  while (!result && now() < deadline) {
    s.turn(std::chrono::milliseconds(5));
    if (have < 4) {
      ssize_t r = read(in, reinterpret_cast<char*>(&len) + have, 4 - have);
      if (r > 0) have += static_cast<size_t>(r);
    } else {
      char b[256];
      ssize_t r = read(in, b, sizeof b);
      if (r > 0) text.append(b, static_cast<size_t>(r));
      if (text.size() >= len) result = text;
    }
  }
  double seconds = std::chrono::duration<double>(now() - t0).count();
  double cpu = cpu_seconds() - c0;
  uint64_t got = 0;
  double rcpu = 0;
  unsigned dups = 0;
  if (result) std::sscanf(result->c_str(), "%lu %lf %u", &got, &rcpu, &dups);
  sctpstat st{};
  usrsctp_get_stat(&st);
  std::printf("retransmitted %u (fast %u, T3 timeouts %u), duplicates at the receiver %u\n",
              st.sctps_sendretransdata, st.sctps_sendfastretrans, st.sctps_timodata, dups);
  double mb = double(got) / 1e6;
  bool ok = got >= o.total;
  std::printf(
      "window %zu MiB, message %zu KiB: %.1f MB/s, sender %.2f ms CPU/MB, receiver %.2f ms CPU/MB%s\n",
      o.window >> 20, o.message >> 10, mb / seconds, mb > 0 ? cpu * 1000 / mb : 0.0,
      mb > 0 ? rcpu * 1000 / mb : 0.0, ok ? "" : (s.closed ? "  LOST: the channel closed" : "  STALLED"));
  std::fflush(stdout);
  return ok ? 0 : 1;
}

// Each side in a fresh child process, so that neither inherits the other's SCTP stack state.
int one_run(const Options& o) {
  int to_receiver[2], to_sender[2];
  if (pipe(to_receiver) != 0 || pipe(to_sender) != 0) return 2;
  pid_t receiver_pid = fork();
  if (receiver_pid == 0) {
    close(to_receiver[1]);
    close(to_sender[0]);
    std::_Exit(receiver(to_receiver[0], to_sender[1], o));
  }
  pid_t sender_pid = fork();
  if (sender_pid == 0) {
    close(to_receiver[0]);
    close(to_sender[1]);
    std::_Exit(sender(to_sender[0], to_receiver[1], o));
  }
  for (int fd : {to_receiver[0], to_receiver[1], to_sender[0], to_sender[1]}) close(fd);
  int status = 0, rc = 0;
  waitpid(sender_pid, &status, 0);
  rc = WIFEXITED(status) ? WEXITSTATUS(status) : 3;
  waitpid(receiver_pid, &status, 0);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    long v = std::atol(argv[i + 1]);
    if (k == "--window")
      o.window = size_t(v) << 20;
    else if (k == "--total")
      o.total = size_t(v) << 20;
    else if (k == "--message")
      o.message = size_t(v) << 10;
    else if (k == "--runs")
      o.runs = int(v);
  }
  int failures = 0;
  for (int r = 0; r < o.runs; ++r) failures += one_run(o) != 0;
  return failures ? 1 : 0;
}
