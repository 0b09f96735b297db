#pragma once
// Wrong access codes as the host sees them, by the signalling server's opaque tag of where each
// came from. The server pauses a source after five wrong codes in a row; the host only notes it
// (its log names the source and its count) and keeps its code, so that a stranger cannot take the
// code from the person who was given it. The code is renewed only when guessing is spread over
// many sources: kRenewAfter wrong codes for the current code from at least kRenewSources sources,
// which keeps a guesser's chance against one code below kRenewAfter in a million and is out of
// reach of one source, which the server lets try only five times before each doubling pause.
//
// Wrong codes of unknown source (a server that gives no tags) keep the old rule: five in a row
// renew the code and pause the host, since nobody else holds the guesser back then.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tav_engine::service {

class GuessWatch {
 public:
  static constexpr unsigned kInARow = 5;
  static constexpr unsigned kRenewAfter = 500;
  static constexpr size_t kRenewSources = 16;
  // Sources followed one by one; beyond them, the rest count together.
  static constexpr size_t kTracked = 256;

  struct Seen {
    unsigned in_a_row = 0;    // this source's wrong codes in a row
    bool paused = false;      // the server pauses the source now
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
  std::unordered_map<std::string, unsigned> in_a_row_;
  unsigned for_code_ = 0;
  std::unordered_set<std::string> sources_for_code_;
};

}  // namespace tav_engine::service
