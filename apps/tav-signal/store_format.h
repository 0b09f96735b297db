#pragma once
// The lines of the server's files, written and read back. A whole file ("snapshot"):
//
//   tav-signal 1
//   b <id> <key Base64> <day last seen, days since 1970>
//   p <host> <a|w> <source or network> <wrong in a row> <pauses> <paused until> <last wrong> <owner>
//     <guessers>
//
// (times in Unix seconds; host, source, network and owner as 64-bit digests in hex, `WrongCodes`;
// the older form `p <id> <s|n|*> <source, network or *> …` without the last two fields reads too). The
// journal of changes since: "b" lines as above, "f <id>" for an ID forgotten, and "p" lines as above for a
// record as it changed (with no pauses: cleared); the last line for an ID or a record decides. The older
// form, "<id> <key>" without a header, is read too.
//
// Reading keeps whatever a damaged file still tells: a line is read by its own shape, whatever the
// header says; a line whose key cannot be read keeps its ID held (bound to a key no host has, so
// nobody takes it over); a last line without its end is read only as far as it surely reaches (an
// ID followed by its space, a whole key), never a number it may have lost digits of.
#include <chrono>
#include <cstddef>
#include <cstdint>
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
  size_t bindings = 0;  // read whole
  size_t held = 0;      // IDs held without a key that could be read
  size_t pauses = 0;
  size_t forgotten = 0;
  size_t bad = 0;  // lines (a header among them) that did not read cleanly
  bool header = false;
  // Whether anything at all in the text was ours.
  bool readable() const { return header || bindings + held + pauses + forgotten > 0; }
};

// `today`: days since 1970 (days read are never later; what has no readable day gets today).
ReadCount read_store_text(std::string_view text, ReadAs as, Bindings& bindings, WrongCodes& wrong,
                          WrongCodes::Clock::time_point now, int64_t unix_now);

// The whole file.
std::string store_text(const Bindings& bindings, const WrongCodes& wrong, WrongCodes::Clock::time_point now,
                       int64_t unix_now);
// Journal lines for `ids` as they stand now in `bindings` (an ID no longer bound: "f").
std::string journal_text(const Bindings& bindings, const std::vector<std::string>& ids);
// Journal lines for records of paused sources as they stand now, in the whole file's "p" form (a
// record with no pauses and no wrong code in a row: one cleared by a right code).
std::string pause_text(const std::vector<WrongCodes::Saved>& records);
// What a verdict leaves to the journal, from the records of its source and network at its host
// before and after it (`WrongCodes::saved_at`): nothing while none of them is paused; otherwise
// each as it stands after, and one gone since as cleared.
std::vector<WrongCodes::Saved> verdict_records(const std::vector<WrongCodes::Saved>& before,
                                               std::vector<WrongCodes::Saved> after);

}  // namespace tav_signal
