#include "runtime.h"

#include "crc32c.h"

#include <cstdlib>
#include <cstring>

namespace tav_rtc::sctp {

namespace {

int on_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  auto box = Runtime::get().find(reinterpret_cast<uintptr_t>(addr));
  if (!box) return 0;  // the association is gone: the packet goes nowhere
  auto* p = static_cast<const uint8_t*>(buffer);
  std::lock_guard lock(box->mu);
  std::vector<uint8_t> packet = box->spare.with({p, length});
  if (length >= 12) {  // usrsctp leaves the checksum to us (see below)
    uint32_t sum = packet_checksum(packet.data(), length);
    std::memcpy(packet.data() + 8, &sum, 4);
  }
  box->out.push_back(std::move(packet));
  return 0;
}

}  // namespace

Runtime& Runtime::get() {
  static Runtime runtime;
  return runtime;
}

Runtime::Runtime() {
  usrsctp_init_nothreads(0, on_output, nullptr);
  // Checksums are computed and checked here, with the processor's CRC32c instruction: usrsctp's own
  // table-driven code costs more than the encryption of the packet.
  usrsctp_enable_crc32c_offload();
  // DTLS already authenticates and protects every packet; the peer is a WebRTC endpoint.
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auth_enable(0);
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  usrsctp_sysctl_set_sctp_pr_enable(1);
  // Room for large messages and a window that keeps a fast path busy.
  usrsctp_sysctl_set_sctp_sendspace(4 * 1024 * 1024);
  usrsctp_sysctl_set_sctp_recvspace(4 * 1024 * 1024);
  usrsctp_sysctl_set_sctp_max_chunks_on_queue(65536);
  usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
  // An acknowledgement for every third packet instead of every second: at full rate each one costs
  // the receiver a packet of its own and the sender the reading, decryption and handling of it, and
  // a third fewer of them carried a transfer on loopback about a fifth further on the same
  // processors. Three is the smallest start window (three packets), so a starting transfer never
  // waits for the delayed acknowledgement's timer.
  usrsctp_sysctl_set_sctp_sack_freq_default(3);
  usrsctp_sysctl_set_sctp_rto_initial_default(1000);
  usrsctp_sysctl_set_sctp_rto_min_default(200);
  usrsctp_sysctl_set_sctp_rto_max_default(10000);
  usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
  usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
  // No abort when one chunk has been retransmitted some number of times. On a loaded machine the
  // receiver's acknowledgements lag behind a window of several MiB, the sender fast-retransmits
  // chunks that already arrived, and one of them reaching the count used to end a healthy
  // association. A peer that is really gone is still detected by the error counter (consecutive
  // retransmission time-outs and unanswered heartbeats).
  usrsctp_sysctl_set_sctp_max_retran_chunk(0);
}

uintptr_t Runtime::add(std::shared_ptr<Mailbox> box) {
  std::lock_guard lock(registry_mu_);
  uintptr_t id = next_id_++;
  registry_.emplace(id, std::move(box));
  return id;
}

void Runtime::remove(uintptr_t id) {
  std::lock_guard lock(registry_mu_);
  registry_.erase(id);
}

std::shared_ptr<Mailbox> Runtime::find(uintptr_t id) {
  std::shared_lock lock(registry_mu_);
  auto it = registry_.find(id);
  return it == registry_.end() ? nullptr : it->second;
}

void Runtime::advance(Instant now) {
  std::lock_guard lock(clock_mu_);
  if (!last_ || now <= *last_) {
    if (!last_) last_ = now;
    return;
  }
  auto elapsed = now - *last_ + carry_;
  last_ = now;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  carry_ = elapsed - ms;
  if (ms.count() > 0) usrsctp_handle_timers(static_cast<uint32_t>(std::min<int64_t>(ms.count(), 3'600'000)));
}

}  // namespace tav_rtc::sctp
