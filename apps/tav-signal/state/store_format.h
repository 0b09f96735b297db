#pragma once
// The lines of the server's files, written and read back. A whole file ("snapshot"):
//
//   tav-signal 2 <day> <bindings> <pauses>
//   lost <since, Unix seconds> <lines known lost>          (only while IDs may be missing)
//   b <id> <key Base64> <day last seen>
//   p <host> A <address> <in a row> <pauses> <paused until> <last wrong> <network> <wide> <wrong codes>
//     <bit>
//   p <host> N <network> <in a row> <pauses> <paused until> <last wrong> <wide> <guessers> <map>
//     <folded: in a row> <pauses> <paused until> <last wrong>
//   p <group> O <wide or 0> <in a row> <pauses> <paused until> <last wrong> <level> <guessers>
//     <members> <hosts> <pairs> <folded: in a row> <pauses> <paused until> <last wrong>
//   end
//
// (days as the server counts them, `ServiceDays`; times in Unix seconds; hosts, addresses,
// networks and groups as 64-bit digests in hex, maps and filters as hex words, `WrongCodes`). The header's
// counts and the last line tell a file cut anywhere, also at a line's end, or with lines lost inside. The
// older forms read too: "tav-signal 1" without counts or end, `p <host> <a|w> <digest> <in a row> <pauses>
// <paused until> <last wrong> <owner> <guessers>`, `p <id> <s|n|*> <source, network or *> …` without the last
// two fields, and
// "<id> <key>" lines without a header. The journal of changes since: "b" lines as above, "f <id>"
// for an ID forgotten, and "p" lines as above for a record as it changed (with no pause in it: gone or
// cleared); the last line for an ID or a record decides.
//
// Reading keeps whatever a damaged file still tells: a line is read by its own shape, whatever the
// header says; a line whose key cannot be read keeps its ID held (bound to a key no host has, so
// nobody takes it over); a last line without its end is read only as far as it surely reaches (an
// ID followed by its space, a whole key), never a number it may have lost digits of. What was read
// is then judged (`judge`): whether IDs may be missing, so that no new ID may be given.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings.h"
#include "wrong_codes.h"

namespace tav_signal {

// A key that is no point of the curve: no host can register with it.
extern const Bindings::Key kHeldKey;

enum class ReadAs {
  Snapshot,  // the first line of an ID decides
  Journal,   // changes in order: the last line of an ID decides
};

struct ReadCount {
  int version = 0;       // of the header; 0: none read
  size_t bindings = 0;   // read whole
  size_t held = 0;       // IDs held without a key that could be read
  size_t days_lost = 0;  // bindings read without their day
  size_t pauses = 0;
  size_t forgotten = 0;
  size_t bad = 0;                         // lines that gave nothing (a damaged header among them)
  size_t conflicts = 0;                   // IDs of a whole file bound twice, to two keys: the first stays
  std::vector<std::string> conflict_ids;  // the first few of them
  bool nul = false;                       // NUL bytes where text should be
  bool cut = false;                       // the last line has no end
  // Damaged lines but for a last one cut without NUL bytes (a journal's append that a crash cut
  // short, which no host was told of).
  size_t hurt = 0;
  // From the header of the second form: what the file holds.
  size_t want_bindings = 0, want_pauses = 0;
  bool end = false;
  std::optional<Bindings::Loss> lost;  // the file's own "lost" line

  size_t damaged() const { return bad + held + days_lost + conflicts; }
  // Whether the text is a file of this server: a header, or more of its lines read than not (a
  // file of another program, lines of two words, reads as nothing but damaged lines).
  bool ours() const {
    const size_t whole = bindings + pauses + forgotten + (lost ? 1 : 0) + (end ? 1 : 0);
    return version > 0 || (whole > 0 && whole > bad + held);
  }
};

// Reads a file given in pieces, in order (a line may span them); `size_hint`: its size in bytes.
// `unix_now`: days read are never later than its day; what has no readable day gets it.
class StoreReader {
 public:
  StoreReader(ReadAs as, Bindings& bindings, WrongCodes& wrong, WrongCodes::Clock::time_point now,
              int64_t unix_now, size_t size_hint);
  ~StoreReader();
  void feed(std::string_view piece);
  ReadCount finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The same for a whole text at once.
ReadCount read_store_text(std::string_view text, ReadAs as, Bindings& bindings, WrongCodes& wrong,
                          WrongCodes::Clock::time_point now, int64_t unix_now);

// What a read tells of the file.
struct Damage {
  // IDs may be missing: the file is cut (also at a line's end), lines are lost, an ID has two keys,
  // or damage in a file without counts whose extent nobody can tell.
  bool ids_may_be_missing = false;
  uint64_t lines_lost = 0;  // known to be lost (0: none or not known)
  std::string what;         // in Russian, for the log; empty: nothing wrong
};
Damage judge(const ReadCount& count, ReadAs as);

// The whole file (its day: `Bindings::newest_day`; a "lost" line while `Bindings::loss`).
std::string store_text(const Bindings& bindings, const WrongCodes& wrong, WrongCodes::Clock::time_point now,
                       int64_t unix_now);
// Journal lines for `ids` as they stand now in `bindings` (an ID no longer bound: "f").
std::string journal_text(const Bindings& bindings, const std::vector<std::string>& ids);
// Journal lines for wrong-code records as they stand now, in the whole file's "p" forms
// (`WrongCodes::changes`; a record with no pause in it: gone or cleared).
std::string pause_text(const std::vector<WrongCodes::Saved>& records);

}  // namespace tav_signal
