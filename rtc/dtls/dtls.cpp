#include "tav_rtc/dtls/dtls.h"

#include "tav_rtc/spare_buffers.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>

#include "certificate.h"

namespace tav_rtc::dtls {

using tav_base::fail;
using tav_base::Result;

namespace {

// One datagram of our own is at most this big; it fits the smallest IPv6 path with room for TURN framing.
constexpr int kMtu = 1200;
// Largest datagram we hand to OpenSSL: a full record plus header and expansion.
constexpr size_t kMaxDatagram = 16384 + 2048;
constexpr size_t kMaxEarly = 16;  // datagrams kept before start()
// Retransmission schedule of a flight (RFC 6347 4.2.4.1 allows a shorter first timer for real-time use).
constexpr std::chrono::milliseconds kFirstTimeout{400};
constexpr std::chrono::milliseconds kMaxTimeout{8000};
// OpenSSL's own timer, while we drive the schedule, is set far out so that it never fires by itself.
constexpr unsigned kFarAwayUs = 3600u * 1000 * 1000;

// OpenSSL 3.0 and 3.1 hand the read BIO a pointer to the session's own timer expiry (a timeval inside the
// session) whenever they set it. Through it the caller's clock can declare the timer expired; without it
// (other versions), the timer runs on the system time and only its remaining time is read.
bool timer_pointer_usable() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L && OPENSSL_VERSION_NUMBER < 0x30200000L
  unsigned long v = OpenSSL_version_num();
  return v >= 0x30000000L && v < 0x30200000L;
#else
  return false;
#endif
}

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

// OpenSSL's error queue is per thread and SSL_get_error reads it: it must be empty before each call.
void clear_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

std::string ssl_error_text(std::string_view what) {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

}  // namespace

// ---- Fingerprint -------------------------------------------------------------------------------------

Result<Fingerprint> Fingerprint::parse(std::string_view text) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  text = trim(text);
  size_t space = text.find_first_of(" \t");
  if (space == std::string_view::npos) return fail("fingerprint: no hash name");
  Fingerprint fp;
  for (char c : text.substr(0, space))
    fp.algorithm += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const EVP_MD* md = digest_of(fp.algorithm);
  if (md == nullptr) return fail("fingerprint: unsupported hash " + fp.algorithm);
  std::string_view hex = trim(text.substr(space));
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 3) {
    if (i + 2 > hex.size() || (i + 2 < hex.size() && hex[i + 2] != ':')) return fail("fingerprint: bad hex");
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail("fingerprint: bad hex");
    fp.digest.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (hex.empty() || hex.back() == ':' || fp.digest.size() != static_cast<size_t>(EVP_MD_get_size(md)))
    return fail("fingerprint: wrong length for " + fp.algorithm);
  return fp;
}

std::string Fingerprint::to_sdp() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = algorithm + " ";
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i) s += ':';
    s += kHex[digest[i] >> 4];
    s += kHex[digest[i] & 15];
  }
  return s;
}

// ---- Dtls --------------------------------------------------------------------------------------------

namespace {

struct Core {
  std::shared_ptr<const Certificate> cert;
  Fingerprint local_fp;
  std::optional<Fingerprint> remote_fp;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;
  Role role = Role::Client;
  State state = State::New;

  std::deque<std::vector<uint8_t>> out;
  std::deque<Event> events;
  // Buffers handed back through recycle(), for the next records.
  SpareBuffers spare{64, kMaxDatagram, 2048};
  std::vector<std::vector<uint8_t>> early;

  // The datagram OpenSSL is reading now; consumed at the first read.
  std::span<const uint8_t> in;

  // Retransmission. OpenSSL keeps the flight and says whether one waits for an answer; the schedule runs
  // on the caller's clock. When the deadline passes, OpenSSL's timer is marked expired through the
  // pointer it gave our BIO, and DTLSv1_handle_timeout resends the flight with fresh record numbers.
  // Without that pointer, OpenSSL's timer runs on the system time with the same schedule and only its
  // remaining time is turned into the deadline.
  bool caller_clock = timer_pointer_usable();
  timeval* openssl_timer = nullptr;
  bool timer_fresh = false;
  std::chrono::milliseconds backoff = kFirstTimeout;
  std::optional<Instant> deadline;
  std::string verify_error;

  void fail_with(std::string reason) {
    if (state == State::Failed || state == State::Closed) return;
    state = State::Failed;
    deadline.reset();
    events.push_back(Failed{std::move(reason)});
  }
  void drive(Instant now);
  void read_all();
  void on_connected();
  void update_timer(Instant now);
};

// A datagram BIO over our own queues: every write is one datagram to send, every read returns the one
// datagram being handled. Keeps datagram boundaries, which a plain memory BIO loses.
int bio_write(BIO* b, const char* data, int len) {
  auto* impl = static_cast<Core*>(BIO_get_data(b));
  if (len <= 0) return 0;
  impl->out.push_back(impl->spare.with({reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)}));
  return len;
}
int bio_read(BIO* b, char* buf, int len) {
  auto* impl = static_cast<Core*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (impl->in.empty()) {
    BIO_set_retry_read(b);
    return -1;
  }
  size_t n = std::min(impl->in.size(), static_cast<size_t>(std::max(len, 0)));
  std::memcpy(buf, impl->in.data(), n);
  impl->in = {};  // the rest of a datagram that does not fit is dropped, as a datagram socket would
  return static_cast<int>(n);
}
long bio_ctrl(BIO* b, int cmd, long, void* parg) {
  auto* impl = static_cast<Core*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
      if (impl && impl->caller_clock && parg) {
        // Always the same timeval inside the session; anything else means the assumption does not hold.
        if (impl->openssl_timer != nullptr && impl->openssl_timer != parg) impl->caller_clock = false;
        impl->openssl_timer = static_cast<timeval*>(parg);
      }
      return 0;
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return impl ? static_cast<long>(impl->in.size()) : 0;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return kMtu;
    default:
      return 0;
  }
}
int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}
int bio_destroy(BIO*) {
  return 1;
}

const BIO_METHOD* datagram_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tav dtls datagrams");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

// The retransmission schedule of a flight (RFC 6347 4.2.4.1 allows a shorter first timer for real-time use).
unsigned int timer_cb(SSL* ssl, unsigned int previous_us) {
  auto* impl = static_cast<Core*>(SSL_get_app_data(ssl));
  if (previous_us == 0) impl->timer_fresh = true;
  if (impl->caller_clock) return kFarAwayUs;
  if (previous_us == 0) return static_cast<unsigned>(std::chrono::microseconds(kFirstTimeout).count());
  return std::min(previous_us * 2, static_cast<unsigned>(std::chrono::microseconds(kMaxTimeout).count()));
}

int verify_cb(X509_STORE_CTX* store, void* arg) {
  auto* impl = static_cast<Core*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr || !impl->remote_fp) {
    impl->verify_error = "peer certificate missing";
    return 0;
  }
  auto digest = certificate_digest(leaf, impl->remote_fp->algorithm);
  if (!digest || *digest != impl->remote_fp->digest) {
    impl->verify_error = "peer certificate does not match its fingerprint";
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

}  // namespace

struct Dtls::Impl : Core {};

void Core::update_timer(Instant now) {
  timeval tv{};
  if (state != State::Handshaking || DTLSv1_get_timeout(ssl.get(), &tv) != 1) {
    deadline.reset();
    timer_fresh = false;
    return;
  }
  if (!caller_clock) {
    deadline = now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  } else if (timer_fresh || !deadline) {  // a new flight went out
    backoff = kFirstTimeout;
    deadline = now + backoff;
  }
  timer_fresh = false;
}

void Core::on_connected() {
  state = State::Connected;
  deadline.reset();
  Connected c;
  // The verify callback already compared the certificate; check again that one was presented at all.
  X509* peer = SSL_get0_peer_certificate(ssl.get());
  auto digest = peer ? certificate_digest(peer, remote_fp->algorithm) : std::nullopt;
  if (!digest || *digest != remote_fp->digest) {
    fail_with("dtls: peer certificate does not match its fingerprint");
    return;
  }
  if (SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl.get())) {
    size_t key_len = 16, salt_len = 0;
    SrtpProfile profile{};
    if (p->id == SRTP_AES128_CM_SHA1_80) {
      salt_len = 14;
      profile = SrtpProfile::Aes128CmSha1_80;
    } else if (p->id == SRTP_AEAD_AES_128_GCM) {
      salt_len = 12;
      profile = SrtpProfile::AeadAes128Gcm;
    }
    if (salt_len != 0) {
      // RFC 5764 4.2: client key, server key, client salt, server salt.
      std::vector<uint8_t> km(2 * (key_len + salt_len));
      static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
      if (SSL_export_keying_material(ssl.get(), km.data(), km.size(), kLabel, sizeof kLabel - 1, nullptr, 0,
                                     0) != 1) {
        fail_with(ssl_error_text("dtls: keying material export failed"));
        return;
      }
      auto part = [&](size_t off, size_t len) {
        return std::vector<uint8_t>(km.begin() + static_cast<long>(off),
                                    km.begin() + static_cast<long>(off + len));
      };
      auto client_key = part(0, key_len), server_key = part(key_len, key_len);
      auto client_salt = part(2 * key_len, salt_len), server_salt = part(2 * key_len + salt_len, salt_len);
      SrtpKeys keys{profile, {}, {}, {}, {}};
      bool client = role == Role::Client;
      keys.local_key = client ? client_key : server_key;
      keys.local_salt = client ? client_salt : server_salt;
      keys.remote_key = client ? server_key : client_key;
      keys.remote_salt = client ? server_salt : client_salt;
      c.srtp = std::move(keys);
    }
  }
  events.push_back(std::move(c));
}

void Core::read_all() {
  static thread_local std::vector<uint8_t> buf(kMaxDatagram);
  while (state == State::Connected) {
    clear_errors();
    int n = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
    if (n > 0) {
      events.push_back(Data{spare.with(std::span(buf).first(static_cast<size_t>(n)))});
      // Once the datagram is taken and no record of it waits, another read could only fail, and that
      // read with its error check came to about 3 % of the whole packet path's instructions.
      if (in.empty() && SSL_has_pending(ssl.get()) == 0) break;
      continue;
    }
    int err = SSL_get_error(ssl.get(), n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
    if (err == SSL_ERROR_ZERO_RETURN) {
      state = State::Closed;
      events.push_back(Closed{});
      break;
    }
    fail_with(ssl_error_text("dtls: connection failed"));
    break;
  }
  clear_errors();
}

namespace {

// The smallest protected record the cipher in use (or being negotiated) allows: AES-GCM adds an 8-byte
// explicit nonce and a 16-byte tag, ChaCha20-Poly1305 a tag, the CBC suites an IV and at least two
// blocks (the MAC with its padding). 0 while no cipher is known.
size_t min_protected_record(const SSL* ssl) {
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
  if (c == nullptr) c = SSL_get_pending_cipher(ssl);
  if (c == nullptr) return 0;
  if (!SSL_CIPHER_is_aead(c)) return 48;
  return SSL_CIPHER_get_cipher_nid(c) == NID_chacha20_poly1305 ? 16 : 24;
}

// OpenSSL takes a protected record too short for the cipher's nonce and tag as an internal error and
// ends the connection, where a datagram transport must drop whatever does not authenticate: one forged
// datagram from anyone who can reach the port would end the session. Once the cipher is chosen, such
// records (nonzero epoch, shorter than `min`) are left out of the datagram. OpenSSL skips no more than
// the header of a record of another version and reads on inside its body, so a record of another
// version (alerts excepted, as OpenSSL reads those), of no DTLS version at all, or cut short ends the
// datagram here; OpenSSL drops all of these itself. False when nothing was left out.
bool keep_genuine_records(std::span<const uint8_t> datagram, size_t min, uint16_t version,
                          std::vector<uint8_t>& kept) {
  if (min == 0) return false;
  auto walk = [&](auto&& keep) {
    bool left_out = false;
    for (size_t at = 0; at < datagram.size();) {
      const auto r = datagram.subspan(at);
      if (r.size() < 13) return true;
      const size_t len = size_t{r[11]} << 8 | r[12];
      const uint16_t v = static_cast<uint16_t>(r[1] << 8 | r[2]);
      if (r[1] != 0xfe || (v != version && r[0] != 21) || r.size() - 13 < len) return true;
      const bool epoch0 = r[3] == 0 && r[4] == 0;
      if (!epoch0 && len < min)
        left_out = true;
      else
        keep(r.first(13 + len));
      at += 13 + len;
    }
    return left_out;
  };
  if (!walk([](std::span<const uint8_t>) {})) return false;
  kept.clear();
  walk([&](std::span<const uint8_t> r) { kept.insert(kept.end(), r.begin(), r.end()); });
  return true;
}

}  // namespace

void Core::drive(Instant now) {
  if (state == State::Handshaking) {
    clear_errors();
    int r = SSL_do_handshake(ssl.get());
    if (r == 1) {
      on_connected();
    } else {
      int err = SSL_get_error(ssl.get(), r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        std::string reason =
            verify_error.empty() ? ssl_error_text("dtls: handshake failed") : "dtls: " + verify_error;
        ERR_clear_error();
        fail_with(std::move(reason));
      }
    }
  }
  if (state == State::Connected) read_all();
  update_timer(now);
}

Dtls::Dtls(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Dtls::Dtls(Dtls&&) noexcept = default;
Dtls& Dtls::operator=(Dtls&&) noexcept = default;
Dtls::~Dtls() = default;

Result<Dtls> Dtls::create(std::shared_ptr<const Certificate> certificate) {
  auto impl = std::make_unique<Impl>();
  if (!certificate) {
    auto cert = Certificate::generate();
    if (!cert) return fail(cert.error());
    certificate = std::make_shared<const Certificate>(std::move(*cert));
  }
  impl->cert = std::move(certificate);
  auto fp = certificate_digest(impl->cert->x509(), "sha-256");
  if (!fp) return fail("dtls: cannot hash the certificate");
  impl->local_fp = Fingerprint{"sha-256", std::move(*fp)};

  ERR_clear_error();
  impl->ctx.reset(SSL_CTX_new(DTLS_method()));
  SSL_CTX* ctx = impl->ctx.get();
  if (ctx == nullptr) return fail(ssl_error_text("dtls: context"));
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_read_ahead(ctx, 1);
  if (SSL_CTX_use_certificate(ctx, impl->cert->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, impl->cert->key()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return fail(ssl_error_text("dtls: certificate"));
  if (SSL_CTX_set_cipher_list(
          ctx,
          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA") != 1 ||
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1)
    return fail(ssl_error_text("dtls: ciphers"));
  // Returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0)
    return fail(ssl_error_text("dtls: use_srtp"));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_cb, static_cast<Core*>(impl.get()));

  impl->ssl.reset(SSL_new(ctx));
  SSL* ssl = impl->ssl.get();
  if (ssl == nullptr) return fail(ssl_error_text("dtls: session"));
  BIO* bio = BIO_new(datagram_method());
  if (bio == nullptr) return fail(ssl_error_text("dtls: bio"));
  BIO_set_data(bio, static_cast<Core*>(impl.get()));
  SSL_set_bio(ssl, bio, bio);
  SSL_set_app_data(ssl, static_cast<Core*>(impl.get()));
  SSL_set_mtu(ssl, kMtu);
  DTLS_set_timer_cb(ssl, timer_cb);
  return Dtls(std::move(impl));
}

const Fingerprint& Dtls::local_fingerprint() const {
  return impl_->local_fp;
}
std::shared_ptr<const Certificate> Dtls::certificate() const {
  return impl_->cert;
}
const std::optional<Fingerprint>& Dtls::remote_fingerprint() const {
  return impl_->remote_fp;
}
State Dtls::state() const {
  return impl_->state;
}
Role Dtls::role() const {
  return impl_->role;
}

Result<void> Dtls::start(Role role, Fingerprint remote, Instant now) {
  Impl& d = *impl_;
  if (d.state != State::New) return fail("dtls: already started");
  if (digest_of(remote.algorithm) == nullptr)
    return fail("dtls: unsupported fingerprint hash " + remote.algorithm);
  d.role = role;
  d.remote_fp = std::move(remote);
  d.state = State::Handshaking;
  if (role == Role::Client)
    SSL_set_connect_state(d.ssl.get());
  else
    SSL_set_accept_state(d.ssl.get());
  d.drive(now);
  auto early = std::move(d.early);
  for (auto& datagram : early) handle_input(now, datagram);
  return {};
}

void Dtls::handle_input(Instant now, std::span<const uint8_t> datagram) {
  Impl& d = *impl_;
  // A DTLS record header is 13 bytes; content types 20 to 63 are DTLS (RFC 7983).
  if (datagram.size() < 13 || datagram.size() > kMaxDatagram || datagram[0] < 20 || datagram[0] > 63) return;
  if (d.state == State::New) {
    if (d.early.size() < kMaxEarly) d.early.emplace_back(datagram.begin(), datagram.end());
    return;
  }
  if (d.state != State::Handshaking && d.state != State::Connected) return;
  std::vector<uint8_t> kept;
  const auto version = static_cast<uint16_t>(SSL_version(d.ssl.get()));
  if (keep_genuine_records(datagram, min_protected_record(d.ssl.get()), version, kept)) {
    if (kept.empty()) return;
    datagram = kept;
  }
  d.in = datagram;
  d.drive(now);
  d.in = {};
}

void Dtls::handle_timeout(Instant now) {
  Impl& d = *impl_;
  if (d.state != State::Handshaking || !d.deadline || now < *d.deadline) return;
  ERR_clear_error();
  if (d.caller_clock && d.openssl_timer != nullptr) *d.openssl_timer = timeval{0, 1};  // long past
  if (DTLSv1_handle_timeout(d.ssl.get()) < 0) {
    d.fail_with(ssl_error_text("dtls: handshake timed out"));
    return;
  }
  if (d.caller_clock) {
    d.backoff = std::min(d.backoff * 2, kMaxTimeout);
    d.deadline = now + d.backoff;
    d.timer_fresh = false;
  }
  d.update_timer(now);
}

Result<void> Dtls::write(std::span<const uint8_t> bytes) {
  Impl& d = *impl_;
  if (d.state != State::Connected) return fail("dtls: not connected");
  if (bytes.empty() || bytes.size() > 16384) return fail("dtls: record size out of range");
  clear_errors();
  int n = SSL_write(d.ssl.get(), bytes.data(), static_cast<int>(bytes.size()));
  if (n != static_cast<int>(bytes.size())) return fail(ssl_error_text("dtls: write failed"));
  return {};
}

void Dtls::close() {
  Impl& d = *impl_;
  if (d.state == State::Connected) {
    ERR_clear_error();
    SSL_shutdown(d.ssl.get());
    ERR_clear_error();
  }
  if (d.state != State::Failed) d.state = State::Closed;
  d.deadline.reset();
}

void Dtls::recycle(std::vector<uint8_t>&& spent) {
  impl_->spare.give(std::move(spent));
}

std::optional<std::vector<uint8_t>> Dtls::poll_transmit() {
  if (impl_->out.empty()) return std::nullopt;
  auto v = std::move(impl_->out.front());
  impl_->out.pop_front();
  return v;
}

std::optional<Event> Dtls::poll_event() {
  if (impl_->events.empty()) return std::nullopt;
  auto e = std::move(impl_->events.front());
  impl_->events.pop_front();
  return e;
}

std::optional<Instant> Dtls::poll_timeout() const {
  return impl_->deadline;
}

}  // namespace tav_rtc::dtls
