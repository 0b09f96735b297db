#pragma once
// The state of one session attempt. Only the thread that runs the attempt touches it; the member
// functions are spread over one source file per concern (see the comment of each group).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "knocks.h"
#include "report.h"
#include "tav_engine/audio/sound.h"
#include "tav_engine/clipboard/watcher.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/identity/keys.h"
#include "tav_engine/identity/pass.h"
#include "tav_engine/input/inject.h"
#include "tav_engine/net/datagrams.h"
#include "tav_engine/sendpath/bottleneck.h"
#include "tav_engine/sendpath/clip_rate.h"
#include "tav_engine/sendpath/pacer.h"
#include "tav_engine/sendpath/rate_control.h"
#include "tav_engine/sendpath/receive.h"
#include "tav_engine/session/args.h"
#include "tav_engine/session/ending.h"
#include "tav_engine/session/ev.h"
#include "tav_engine/session/protocol.h"
#include "tav_engine/signal/client.h"
#include "tav_engine/turn/client.h"
#include "tav_engine/viewer_win/viewer.h"
#include "tav_engine/win/capture.h"
#include "tav_engine/win/decoder.h"
#include "tav_rtc/rtc.h"
#include "transfers.h"
#include "udp.h"

namespace tav_engine {

// Received frames waiting for the decoder at most; beyond it frames are dropped.
inline constexpr size_t MAX_DECODER_QUEUE = 64;

// One received video frame for the decoder thread.
struct DecJob {
  std::shared_ptr<const Bytes> data;
  uint32_t key = 0;  // low 32 bits of the RTP time stamp
  uint64_t recv_us = 0;
};

// The send path's view of the running screen capture.
class CaptureAdapter final : public CaptureControl {
 public:
  explicit CaptureAdapter(win::Capture& c) : c_(c) {}
  void request_keyframe(uint64_t now_us) override;
  void set_pending_bitrate(uint64_t bps) override { c_.flags().pending_bitrate = bps; }
  void raise_hold_until(uint64_t until_us) override;
  uint64_t source_width() override { return c_.source_width(); }
  std::optional<std::pair<uint64_t, uint64_t>> set_width(uint64_t width) override {
    return c_.set_width(width);
  }

 private:
  win::Capture& c_;
};

// What set-up hands the Peer.
struct PeerInit {
  Args& args;
  std::string sid;
  std::string peer_id;  // the "session" message's peer_id
  Instant started_at;
  tav_rtc::Rtc rtc;
  signal::SignalClient signal;
  UdpSocket& socket;
  tav_rtc::Addr local_addr;
  std::optional<turn::TurnClient> turn;
  std::optional<identity::SigningKey> host_key;
  std::optional<identity::Operator> identity;
  EvSender events;
};

class Peer {
 public:
  explicit Peer(PeerInit init);

  // ---- protocol.cpp: data-channel messages --------------------------------------------------
  // Writes one binary message on "meta"; lost without notice when it cannot be written.
  bool send_msg(MsgTag tag, std::span<const uint8_t> payload = {});
  bool write_on(std::optional<tav_rtc::ChannelId> ch, std::span<const uint8_t> msg);
  void verdict(Verdict v);
  bool meta_open() const;

  // ---- dispatch.cpp: stack events, hellos, code, approval, verdicts, time-outs ---------------
  void on_event(tav_rtc::Event ev);
  void on_message(tav_rtc::ChannelId ch, std::span<const uint8_t> msg);
  Result<void> check_host_hello(std::span<const uint8_t> payload);
  Result<std::pair<std::string, identity::PublicKey>> check_operator_hello(std::span<const uint8_t> payload);
  void approve(bool yes);
  // Host: starts what an admitted session runs besides the clipboard watcher (capture, sound, the
  // monitor list). Called by the loop once the verdict has left: on a busy machine these starts
  // take seconds, and the operator must not wait that long for its verdict.
  void start_admitted();
  Result<identity::Digest> binding() const;
  void end_soon(std::string reason);
  void check_timeouts();
  void notify(UiEvent ev);

  // ---- network.cpp: signalling during the session, datagrams in and out ----------------------
  Result<void> on_sig(signal::Sig sig);
  // Host: an operator who proves the code while this attempt is held by one who has not shown it.
  void on_knock(const signal::Sig::Knock& k);
  void on_knock_proof(const signal::Sig::KnockProof& p);
  void report_knocks();
  Result<void> on_udp(std::span<const uint8_t> bytes, const tav_rtc::Addr& source);
  Result<Instant> drain();
  void send_to(const tav_rtc::Addr& dest, std::span<const uint8_t> bytes);

  // ---- media.cpp: input and the media glue ------------------------------------------------------
  void start_capture();
  void start_audio();
  Result<void> send_audio(const Bytes& packet, uint64_t ts);
  void send_monitors();
  void select_monitor(uint8_t index);
  // Lets go of the keys and buttons the operator holds once it has been silent too long;
  // `datagrams_waiting` tells whether the loop has fallen behind its queue of datagrams.
  void release_input_when_silent(Instant now, const std::function<bool()>& datagrams_waiting);
  HostLinks links();

  // ---- send_path.cpp: video out (host), receiver feedback (operator) -----------------------------
  Result<void> send_frame(common::EncodedFrame frame);
  void pace();
  Result<void> feedback_tick();
  // Hands the pictures the viewer drew since the last call to `recv` and counts the decoded
  // pictures that are due in the latency figures (all of them with `all`).
  void count_decoded(bool all);
  void request_keyframe();
  bool video_writable() const;

  // ---- clipboard.cpp: the clipboard watcher and clipboard text ---------------------------------
  // Starts the watcher once the session is admitted, where this side may watch a clipboard.
  void start_clipboard();
  // Puts content from the peer on the local clipboard; false (the content is dropped) while no
  // watcher runs.
  bool to_clipboard(clipboard::Clip clip);
  // Tag 30: clipboard text from the peer.
  void on_clip_text(std::span<const uint8_t> payload);
  // Ev::Clip: something was copied on this computer.
  void on_local_clip(clipboard::Clip clip);

  // ---- files and offers (transfers.h) ------------------------------------------------------------------
  // Whether transfers and offers may cross: the host after its user's approval, the operator after
  // the approving verdict of a host that proved its key.
  bool transfers_admitted() const;
  // Writes one transfer message on "clip"; false when it was not taken.
  bool write_clip(MsgTag tag, std::span<const uint8_t> payload);
  // The rights were stored; withdraws what a removed right covered.
  void rights_changed(bool clipboard_before, bool files_before);

  // outgoing.cpp: the outgoing queue.
  void send_files(const std::vector<std::filesystem::path>& paths);
  void push_out(ClipOut item);
  void note_out(const ClipOut& item, TransferState state);
  void fail_out(const std::string& name, const std::string& reason);
  void cancel_out(ClipOut item, const std::string& reason);
  // Sends what the budget allows; true when it wrote anything.
  bool pump_clip();
  // Tag 35: the receiver refused or stopped an item.
  void on_refused(uint32_t id);
  // The answer to a ping this side sent on "clip" behind finished items.
  void on_clip_pong(uint64_t marker);
  // Tag 44: what the receiver did with an item of this side.
  void on_file_result(std::span<const uint8_t> payload);

  // incoming.cpp: the file being received.
  void on_file_begin(std::span<const uint8_t> payload);
  void on_file_chunk(std::span<const uint8_t> bytes);
  void drop_file_in(const std::string& reason);
  void finish_file_in();
  void abort_transfers(const std::string& reason);
  // Ev::Disk: the disk queue has results.
  void on_disk();
  // Tag 44 to the sender of item `id`: what became of it.
  void tell_sender(uint32_t id, FileResult::Kind kind, const std::string& reason = {});
  // Tells the sender that item `id` is refused or stopped, why (`told`, for its user), and tag 35.
  void refuse_in(uint32_t id, const std::string& told);

  // offers.cpp: offers, lists and pulls.
  void offer_files(const std::vector<std::filesystem::path>& paths);
  void offer_image(Bytes png);
  void on_offer(std::span<const uint8_t> payload);
  void offer_gone();
  void list_offer(uint32_t offer, Sender<FileList> reply);
  void on_list_request(std::span<const uint8_t> payload);
  void on_list(std::span<const uint8_t> payload);
  void save_offer(const std::filesystem::path& folder);
  void take_image();
  void pull_stream(uint32_t offer, uint32_t index, uint64_t token, Sender<StreamMsg> reply);
  void cancel_pull(uint32_t offer, uint32_t index, uint64_t token);
  void on_pull_fail(std::span<const uint8_t> payload);
  void on_request(std::span<const uint8_t> payload);

  Result<void> send_input(const input::RemoteInput& in);
  Result<void> flush_move();
  Result<void> write_raw_input(const input::RemoteInput& in);
  void press_combo(const std::string& id);
  Result<std::optional<std::chrono::microseconds>> pump_combo();

  // ---- role and identity ----------------------------------------------------------------------
  bool is_operator;
  std::string sid;
  std::string peer_id;       // host ID (the operator's target; the host's own)
  std::string peer_name;     // as the server or the verified hello named the peer
  std::string peer_device;   // the peer's cleaned device label
  std::string peer_encoder;  // operator: the host's encoder name (tag 6)
  std::optional<std::string> code;
  std::shared_ptr<CodeCell> live_code;
  std::optional<identity::SigningKey> host_key;
  std::optional<identity::Operator> identity;
  // Operator: why its signed pass is not used when it connects with the open key; the hello tells
  // the host, whose log then names it. Empty otherwise.
  std::string pass_problem;
  std::optional<identity::PublicKey> peer_key;  // host: key of the verified operator hello
  bool host_verified = false;                   // operator: the host hello checked out
  bool host_proved = false;                     // operator: the host proved the code before the pairing
  std::string peer_tag;                         // host: the server's tag of the operator's source
  bool server_counts = false;                   // host: the server takes "tried" and "status"
  std::optional<KnockDesk> knocks;              // host: proofs of the code from other operators
  std::optional<uint8_t> platform;              // operator: the host's platform byte

  // ---- admission and end ------------------------------------------------------------------------
  bool approved;
  bool hello_ok = false;
  bool started = false;
  bool admitted_pending = false;  // host: approved, start_admitted() still to run
  bool lost = false;
  bool allow_control = true, allow_clipboard = true, allow_files = true;
  bool clipboard_allowed;
  bool audio_allowed;
  bool tone;
  std::optional<Remembered> remembered;
  std::optional<Instant> waiting_since;
  std::optional<Instant> connected_at;
  Ending ending;
  UiCallback ui;
  Instant started_at;

  // ---- network path -----------------------------------------------------------------------------
  tav_rtc::Rtc rtc;
  std::optional<tav_rtc::PendingOffer> pending_offer;
  bool answered_offer = false;  // host: the one offer of this session was answered
  signal::SignalClient signal;
  UdpSocket& socket;
  // What one drain or pacing turn sends leaves in as few system calls as possible.
  net::SendBatch outgoing;
  tav_rtc::Addr local_addr;
  std::optional<turn::TurnClient> turn;
  Instant last_datagram;
  uint64_t bytes_relayed = 0, bytes_direct = 0;
  double loss_percent = 0;
  uint64_t loss_dropped = 0;
  EvSender events;

  // ---- channels and clock exchange --------------------------------------------------------------
  std::optional<tav_rtc::ChannelId> meta_channel, clip_channel;
  common::DiagLimit refused_writes;  // messages the stack refused, logged the first few times
  std::optional<Instant> last_ping;
  Instant last_keepalive;
  PingStats ping;
  bool announced = false;

  // ---- operator: received media ------------------------------------------------------------------
  std::optional<tav_rtc::Mid> audio_mid, video_mid;
  uint64_t frames_received = 0, bytes_received = 0, frame_gaps = 0, audio_received = 0;
  std::optional<double> rx_rtt_ms;
  std::optional<float> rx_loss;
  uint64_t rx_nacks = 0, rx_plis = 0;
  Sender<DecJob> decoder_tx;
  std::shared_ptr<win::DecodedList> decoded;
  ReceiveState recv;
  viewer_win::ShownCursor shown_seen;  // the viewer's shown pictures already handed to `recv`
  std::optional<audio::Player> player;
  std::optional<Bottleneck> bottleneck;  // narrow-link trial

  // ---- input ----------------------------------------------------------------------------------------
  InjectorTx injector_tx;  // host
  uint64_t inputs_received = 0;
  uint64_t inputs_dropped = 0;                  // host: the injector's queue was full
  bool input_released_in_silence = false;       // host: since the operator was last heard
  std::optional<input::RemoteInput> held_move;  // operator: a thinned-out pointer move
  std::optional<Instant> last_move;
  std::deque<input::RemoteInput> combo_queue;
  Instant combo_next;

  // ---- host: capture, sound and the video send path ---------------------------------------------------
  std::unique_ptr<win::Capture> capture;
  std::optional<CaptureAdapter> capture_ctl;
  std::optional<audio::Capture> audio;
  uint32_t frame_rate;
  Pacer pacer;
  ClipRate clip;
  RateControl rc;
  uint64_t acks_received = 0;
  Cc cc;

  // ---- clipboard ----------------------------------------------------------------------------------------
  std::optional<clipboard::ClipboardSync> clipboard;

  // ---- files and offers -----------------------------------------------------------------------------
  std::deque<ClipOut> out_queue;            // only the front item is being sent
  std::deque<ClipFinishing> out_finishing;  // sent, not yet beyond the receiver's refusal
  Instant clip_next;                        // the pump does nothing before this
  Instant out_progress_at;
  uint32_t id_seq = 0;  // ids of outgoing items and own offers
  std::optional<FileIn> incoming;
  Inbound inbound;
  uint64_t received_total = 0;
  std::optional<std::pair<uint32_t, OfferItems>> own_offer;
  std::optional<std::pair<uint32_t, OfferKind>> peer_offer;
  std::optional<uint64_t> paste_placement;  // the peer's offer as placed on the local clipboard
  // Requests sent and not yet answered by a header, oldest first per item.
  std::map<OfferKey, std::deque<PullTarget>> pulls;
  std::vector<std::pair<uint32_t, Sender<FileList>>> list_waiters;
  size_t stream_backlog = STREAM_BACKLOG;              // unread pieces a paste stream may leave
  size_t stream_backlog_bytes = STREAM_BACKLOG_BYTES;  // and the bytes they may hold

 private:
  void on_access_code(std::span<const uint8_t> payload);
  void on_verdict(uint8_t code);
  void on_host_hello(std::span<const uint8_t> payload);
  void on_operator_hello(std::span<const uint8_t> payload);
  void last_stage(std::span<const uint8_t> msg);
  void on_media(tav_rtc::MediaData&& data);
  std::optional<PullTarget> take_pull(OfferKey key);
  void request_file(uint32_t offer, uint32_t index, PullTarget target);
  void refuse_file(uint32_t id);
  void complete_out(ClipOut item, Instant now);
  std::string expected_code() const;
};

// What the report needs of the attempt, read once at its end.
ReportFacts report_facts(const Peer& p);

}  // namespace tav_engine
