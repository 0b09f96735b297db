#pragma once
// The session's files and offers: items queued to send, the file being received, what each side
// offers and the requests waiting for an answer. All of it lives in the Peer and is touched only
// by the session thread; the member functions are in outgoing.cpp, incoming.cpp and offers.cpp.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tav_engine/chan.h"
#include "tav_engine/common/bytes.h"
#include "tav_engine/session/args.h"
#include "tav_engine/session/transfer.h"
#include "tav_engine/transfer/disk.h"
#include "tav_engine/transfer/file.h"

namespace tav_engine {

// Largest picture this side offers, and so the largest one it takes into memory for the clipboard.
inline constexpr uint64_t PICTURE_LIMIT = 20'971'520;
// Bytes received per session at most.
inline constexpr uint64_t SESSION_LIMIT = 5'368'709'120;
// Files in one offer at most.
inline constexpr uint32_t OFFER_LIMIT = 1'000;
// What a paste stream may leave unread before its pull is given up: pieces (8 KiB each from this
// program, but a peer chooses their size) and the bytes they hold.
inline constexpr size_t STREAM_BACKLOG = 8'192;
inline constexpr size_t STREAM_BACKLOG_BYTES = 67'108'864;
// The largest message the peer takes on a data channel (what this program announces).
inline constexpr size_t MESSAGE_LIMIT = 262'144;
// Items the peer may have queued by its requests at once.
inline constexpr size_t REQUEST_LIMIT = 2'000;
// The name of a picture as the peer sees it.
inline constexpr const char* PICTURE_NAME = "Снимок экрана.png";

// (offer id, file index) of a request.
using OfferKey = std::pair<uint32_t, uint32_t>;
// The list of an offer: (name, size) per file.
using FileList = std::vector<std::pair<std::string, uint64_t>>;

// Where an outgoing item's bytes come from. A file is opened only when its turn comes, so that a
// long queue holds no descriptors; it must then still be the file that was checked.
struct ClipSource {
  struct File {
    std::filesystem::path path;
    transfer::FileId id;
    bool follow_links = true;
    transfer::File open;  // while the item is being sent
  };
  // Shared with the offer: requests of the same picture never copy it.
  struct Bytes {
    std::shared_ptr<const tav_engine::Bytes> bytes;
  };
  std::variant<File, Bytes> v;
};

// One queued outgoing item.
struct ClipOut {
  std::string name;
  ClipSource source;
  Instant started;
  uint64_t size = 0;
  uint64_t sent = 0;
  std::optional<OfferKey> reply;
  uint32_t id = 0;
  uint32_t left = 0;
  bool announced = false;
  // The receiver said it took the item and will say when it is saved (tag 44); a receiver that
  // never says so is taken to have it once it answered the ping behind the last chunk.
  bool confirmed = false;
};

// An item whose last chunk has left but which the receiver may still refuse; `marker` is the
// ping sent behind it on "clip", whose answer proves that the receiver took every chunk. An item
// the receiver confirms waits on for its word that the file is saved.
struct ClipFinishing {
  ClipOut item;
  std::optional<uint64_t> marker;  // unset until the ping could be written
};

// What this side offers.
struct OfferItems {
  struct Files {
    std::vector<std::filesystem::path> paths;
  };
  struct Image {
    std::shared_ptr<const Bytes> png;
  };
  std::variant<Files, Image> v;
};

// Where an item this side requested goes. Paste streams carry the token of their stream, so that
// two streams of the same file are told apart.
struct PullTarget {
  struct File {
    std::filesystem::path folder;
  };
  struct Clipboard {};
  struct Stream {
    Sender<StreamMsg> reply;
    uint64_t token = 0;
  };
  std::variant<File, Clipboard, Stream> v;
};

// Where the bytes of the incoming file go. A file on disk is written by the session's disk queue,
// which knows it by `key`. Dropping a sink closes the stream's sender; it never deletes anything.
struct FileSink {
  struct File {
    uint64_t key = 0;
  };
  struct Stream {
    Sender<StreamMsg> reply;
    uint64_t token = 0;
  };
  struct Memory {
    Bytes bytes;
  };
  std::variant<File, Stream, Memory> v;
};

// The file being received.
struct FileIn {
  std::string name;
  FileSink sink;
  Instant started;
  Instant progress_at;
  uint64_t size = 0;
  uint64_t received = 0;
  std::optional<OfferKey> reply;
  uint32_t id = 0;
  uint32_t left = 0;
};

// Files the peer may send unasked in one session; requested ones are bounded by the requests.
inline constexpr uint32_t PUSHED_FILES_LIMIT = 10'000;

// The receiving side beyond the file being received.
struct Inbound {
  // Creates, writes and saves the files that go to disk; started with the first of them.
  std::unique_ptr<transfer::DiskQueue> disk;
  // Files received whole whose saving the disk queue has not yet reported, by key.
  std::map<uint64_t, FileIn> saving;
  uint64_t key_seq = 0;
  uint32_t pushed = 0;  // files the peer sent unasked in this session, refused ones not counted
  uint32_t pushed_limit = PUSHED_FILES_LIMIT;
  bool pushed_refused = false;  // the limit was reported once; later refusals are only answered
};

// ---- wire forms of tags 34 and 36 to 40 (compact JSON, members in ascending order) ----------------

// What the receiver did with an item (tag 44, on "clip"): it took the header and will report the
// outcome ("accepted", sent before anything else about the item), the item is whole where it goes
// ("saved": on the disk, synced and under its final name; handed to the clipboard or the paste),
// or it is gone ("failed", with the reason as the sender's user is to read it). A refusal is also
// followed by tag 35, for senders that know only that.
struct FileResult {
  enum class Kind { Accepted, Saved, Failed } kind = Kind::Accepted;
  uint32_t id = 0;
  std::string reason;
};
std::string file_result_json(const FileResult& r);
// Nullopt when the payload is not JSON or names no known outcome.
std::optional<FileResult> parse_file_result(std::span<const uint8_t> payload);

// Header of an outgoing item (tag 34's payload).
std::string header_json(const ClipOut& item);

// Tag 34 as read: lenient, every member has a fallback; nullopt when it is not JSON.
struct FileHeader {
  uint32_t id = 0;
  uint32_t left = 0;
  uint64_t size = UINT64_MAX;
  std::string name;
  std::optional<uint32_t> offer;
  uint32_t i = 0;
  // The header was not UTF-8 text (raw bytes, or an escaped lone surrogate as a browser writes
  // for such a name): it is read with U+FFFD in their place, so that the file can be refused.
  bool not_text = false;
};
std::optional<FileHeader> parse_header(std::span<const uint8_t> payload);

// The members of tags 36 to 40 as read: numbers that are missing or not non-negative integers read
// as 0, ids and indexes taken modulo 2^32, a count above OFFER_LIMIT as OFFER_LIMIT; nullopt when
// the payload is not JSON.
struct OfferMsg {
  uint32_t id = 0, offer = 0, i = 0, count = 0;
  bool image = false;  // "kind" is exactly "image"
  std::optional<std::string> reason;
  FileList files;  // tag 40: at most OFFER_LIMIT entries, names made safe
};
std::optional<OfferMsg> parse_offer_msg(std::span<const uint8_t> payload);

// Tag 40's payload for `files`, made to fit one message: at most OFFER_LIMIT entries, and names cut
// when the list is still too long; entries keep their places, so indexes stay valid.
std::string list_answer(uint32_t offer, FileList files);

}  // namespace tav_engine
