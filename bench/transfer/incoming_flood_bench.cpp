// Many empty files of one name arriving in one session: a host and an operator session state in
// this process over loopback (as the transfer unit tests pair them); the operator takes N headers
// of "same.txt" with size 0 and saves each file under a name of its own.
//
// Per N it prints the time the receiving session thread spent in the headers (all of them, per
// header, and the longest single one: what held up the session's video and pings) and the time
// until every file was saved (per file too), and checks that N distinct files were saved.
//
// Usage: incoming_flood_bench [N...]   (default 1000 2000 4000 5000)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "peer_pair.h"
#include "support/process.h"
#include "tav_engine/common/json.h"

using namespace tav_engine;
using namespace tav_test;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double session_s = 0, longest_ms = 0, saved_s = 0;
  size_t files = 0;
  bool ok = false;
};

size_t done_count(const PairSide& s) {
  return std::count_if(s.transfers.begin(), s.transfers.end(), [](const Transfer& t) {
    return std::holds_alternative<TransferState::Done>(t.state.v);
  });
}

Figures flood(int n) {
  Figures f;
  TempDir inbox;
  setenv("TAV_DOWNLOADS", inbox.path().c_str(), 1);
  PeerPair pair;
  const auto t0 = Clock::now();
  for (int k = 0; k < n; ++k) {
    const std::string header = common::json_dump(
        common::Json{{"id", k + 1}, {"left", n - 1 - k}, {"name", "same.txt"}, {"size", 0}});
    const auto a = Clock::now();
    pair.op->on_file_begin(as_bytes(header));
    const auto b = Clock::now();
    f.session_s += std::chrono::duration<double>(b - a).count();
    f.longest_ms = std::max(f.longest_ms, std::chrono::duration<double, std::milli>(b - a).count());
    // The session's other duties between headers: the pair's turns (results of disk work among them).
    if (k % 16 == 15) pair.step();
  }
  f.ok = pair.run_until([&] { return done_count(pair.op) >= static_cast<size_t>(n); },
                        std::chrono::seconds(600));
  f.saved_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(inbox.path())) names.insert(e.path().filename());
  f.files = names.size();
  f.ok = f.ok && f.files == static_cast<size_t>(n);
  unsetenv("TAV_DOWNLOADS");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
  if (counts.empty()) counts = {1000, 2000, 4000, 5000};
  std::printf(
      "| файлов same.txt | поток сессии: всего, с | на заголовок, мкс | самый долгий, мс | все сохранены, с "
      "| на файл, мкс | разных файлов |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  bool ok = true;
  for (int n : counts) {
    const Figures f = flood(n);
    std::printf("| %d | %.2f | %.0f | %.1f | %.2f | %.0f | %zu%s |\n", n, f.session_s, f.session_s * 1e6 / n,
                f.longest_ms, f.saved_s, f.saved_s * 1e6 / n, f.files, f.ok ? "" : " (не все!)");
    std::fflush(stdout);
    ok = ok && f.ok;
  }
  return ok ? 0 : 1;
}
