#pragma once
// Wrong access codes as the host sees them, by the signalling server's opaque tag of where each
// came from. Only a wrong proof of the code or a wrong code in the data channel is one. The server
// pauses a source after five wrong codes in a row, and again after every further one; the host only
// notes it (its log names the source and its count) and keeps its code, so that no stranger can
// take the code from the person who was given it. Renewing a code changes a guesser's odds only
// once that one code has seen a good share of the million, so the code is renewed only after
// kRenewAfter wrong codes for it (a tenth of all codes). What the server's pauses let strangers try
// against one host in a day or a year, and their chance of the right code, is tabled in the README
// (scripts/guess-odds derives it): 1,000 addresses in as many networks try at most 16,000 codes a
// day, 10,000 of them up to 160,000, enough to see the code renewed within a day.
//
// Wrong codes of unknown source (a server that gives no tags) keep the old rule: five in a row
// renew the code and pause the host, since nobody else holds the guesser back then.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace tav_engine::service {

class GuessWatch {
 public:
  static constexpr unsigned kInARow = 5;
  static constexpr unsigned kInARowAfterPause = 1;
  static constexpr unsigned kRenewAfter = 100'000;
  // Sources followed one by one; beyond them, the rest count together.
  static constexpr size_t kTracked = 256;

  struct Seen {
    unsigned in_a_row = 0;    // this source's wrong codes in a row
    bool together = false;    // counted with every source beyond the kTracked followed one by one
    bool paused = false;      // the server pauses the source now (together: they reached kInARow)
    bool renew = false;       // renew the code (the counts have started over)
    bool pause_host = false;  // unknown source: the host pauses itself too
  };
  Seen wrong(const std::string& source);
  // A session started: under the old rule its wrong codes in a row start over.
  void session_started() { in_a_row_.erase(std::string()); }
  // A new code: its counts start from nothing.
  void code_renewed();

  unsigned wrong_for_code() const { return for_code_; }

 private:
  struct Count {
    unsigned in_a_row = 0;
    bool paused_before = false;
  };
  std::unordered_map<std::string, Count> in_a_row_;
  unsigned for_code_ = 0;
};

}  // namespace tav_engine::service
