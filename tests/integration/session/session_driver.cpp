// Runs one session attempt in this process, as the application would through the façade's
// arguments, and prints what happens as lines for the test to read:
//   EVENT <name> [<text>]      every UiEvent
//   TRANSFER <Running|Done|Failed> <done> <total> <name>   every transfer notice
//   RESULT ok <report path>    or   RESULT error <text>
//   OUTCOME approved=<0|1> lost=<0|1>
// Options: host|operator ID [--code C] [--approve yes|no|ignore] [--close-after-ms N]
//          [--close-after-picture]  (the window closed once the first picture is decoded, at
//                                    most 60 s after the session started)
//          [--relay-only] [--report FILE]
//          [--time-limit S]  (the session's limit in seconds; none unless given, as in the
//                             application)
//          [--send-file PATH]         sent to the peer once the session started
//          [--send-repeat N]          the files to send, N times over (one name many times)
//          [--close-when-sent]        ends the session once every file sent has its final notice
//          [--print-pictures]         prints "PICTURES <n> <t>" whenever more pictures were decoded,
//                                     <t> the steady clock in µs when the count was read
//                                     (checked every 100 ms)
//          [--close-when-received]    ends the session once a file from the peer is complete
//          [--connect-timeout-ms N]
//          [--close-at-ms N]  (the window closed N ms after the attempt began, whatever it waits for)
//          [--clipboard]  (the clipboard watcher runs once the session is admitted)
//          [--inject]  (host: the operator's input acts on $DISPLAY; no sound)
//          [--hold]    (operator: once started, presses left Shift, the left mouse button and A
//                       and prints HELD; it never lets go)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "support/crash_trace.h"
#include "support/ui_names.h"
#include "tav_engine/common/counters.h"
#include "tav_engine/session/run.h"

using namespace tav_engine;

namespace {

std::mutex out_mu;
void line(const std::string& s) {
  std::lock_guard lock(out_mu);
  std::cout << s << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  tav_test::install_crash_trace();
  if (argc < 3) {
    std::fprintf(stderr, "usage: session_driver host|operator ID [options]\n");
    return 2;
  }
  const bool op = std::strcmp(argv[1], "operator") == 0;
  Args args = base_args(op);
  // No limit unless the test asks for one, as the application runs its sessions: the operator's
  // default of 20 s ended sessions of loaded runs while the test still worked in them (a paste
  // folder went away mid-copy when the process ended).
  args.time_limit = NO_LIMIT;
  args.id = argv[2];
  std::string approve = "yes", report_path;
  int close_after_ms = -1, close_at_ms = -1;
  std::vector<std::filesystem::path> send_files;
  bool close_when_received = false, close_after_picture = false, inject = false, hold = false,
       close_when_sent = false, print_pictures = false;
  int send_repeat = 1;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--code")
      args.code = next();
    else if (a == "--approve")
      approve = next();
    else if (a == "--close-after-ms")
      close_after_ms = std::stoi(next());
    else if (a == "--close-after-picture")
      close_after_picture = true;
    else if (a == "--relay-only")
      args.relay_only = true;
    else if (a == "--report")
      report_path = next();
    else if (a == "--clipboard")
      args.clipboard_allowed = true;
    else if (a == "--time-limit")
      args.time_limit = std::stoull(next());
    else if (a == "--send-file")
      send_files.emplace_back(next());
    else if (a == "--close-when-received")
      close_when_received = true;
    else if (a == "--send-repeat")
      send_repeat = std::max(1, std::stoi(next()));
    else if (a == "--close-when-sent")
      close_when_sent = true;
    else if (a == "--print-pictures")
      print_pictures = true;
    else if (a == "--connect-timeout-ms")
      args.connect_timeout = std::chrono::milliseconds(std::stoll(next()));
    else if (a == "--close-at-ms")
      close_at_ms = std::stoi(next());
    else if (a == "--inject")
      inject = true;
    else if (a == "--hold")
      hold = true;
  }
  if (!op && args.code) args.live_code = std::make_shared<CodeCell>(*args.code);
  {
    const auto once = send_files;
    for (int k = 1; k < send_repeat; ++k) send_files.insert(send_files.end(), once.begin(), once.end());
  }
  size_t sent_final = 0;
  std::thread pictures;
  args.synthetic = !inject;  // no input injection into the test machine's desktop unless asked
  if (inject) args.no_audio = true;
  args.outcome = std::make_shared<OutcomeSlot>();
  auto [tx, rx] = make_chan<Ev>();
  std::thread closer;
  std::atomic<bool> finished{false};
  const uint64_t pictures_before = common::DEC_PICTURES.load();
  args.ui = [&, tx = tx](UiEvent e) {
    std::string text;
    if (auto* end = std::get_if<UiEvent::Ended>(&e.v)) text = end->reason;
    if (auto* r = std::get_if<UiEvent::Ready>(&e.v)) text = r->id;
    line(std::string("EVENT ") + tav_test::ui_event_name(e) + (text.empty() ? "" : " " + text));
    if (std::holds_alternative<UiEvent::Incoming>(e.v) && approve != "ignore") {
      tx.send(Ev{Ev::Approve{approve == "yes"}});
    }
    if (auto* t = std::get_if<UiEvent::TransferUpdate>(&e.v)) {
      const auto& tr = t->transfer;
      const char* state = std::holds_alternative<TransferState::Running>(tr.state.v) ? "Running"
                          : std::holds_alternative<TransferState::Done>(tr.state.v)  ? "Done"
                                                                                     : "Failed";
      line(std::string("TRANSFER ") + state + " " + std::to_string(tr.done) + " " + std::to_string(tr.total) +
           " " + tr.name);
      if (close_when_received && tr.incoming && std::holds_alternative<TransferState::Done>(tr.state.v))
        tx.send(Ev{Ev::Close{}});
      if (!tr.incoming && !std::holds_alternative<TransferState::Running>(tr.state.v) &&
          ++sent_final == send_files.size() && close_when_sent)
        tx.send(Ev{Ev::Close{}});
    }
    if (std::holds_alternative<UiEvent::Started>(e.v) && hold) {
      tx.send(Ev{Ev::Input{input::Key{0xE1, true}}});
      tx.send(Ev{Ev::Input{input::Button{0, true, 32768, 32768}}});
      tx.send(Ev{Ev::Input{input::Key{0x04, true}}});
      line("HELD");
    }
    if (std::holds_alternative<UiEvent::Started>(e.v) && !send_files.empty())
      tx.send(Ev{Ev::SendFiles{send_files}});
    if (std::holds_alternative<UiEvent::Started>(e.v) && print_pictures && !pictures.joinable()) {
      pictures = std::thread([&finished] {
        uint64_t shown = UINT64_MAX;
        while (!finished) {
          const uint64_t n = common::DEC_PICTURES.load();
          // Stamped when read: the line may wait behind others for the output.
          const auto t = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
          if (n != shown) line("PICTURES " + std::to_string(shown = n) + " " + std::to_string(t));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    }
    if (std::holds_alternative<UiEvent::Started>(e.v) && close_after_ms >= 0 && !closer.joinable()) {
      closer = std::thread([tx, close_after_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(close_after_ms));
        tx.send(Ev{Ev::Close{}});
      });
    }
    if (std::holds_alternative<UiEvent::Started>(e.v) && close_after_picture && !closer.joinable()) {
      closer = std::thread([tx, &finished, pictures_before] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (common::DEC_PICTURES.load() == pictures_before && !finished &&
               std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (common::DEC_PICTURES.load() == pictures_before) line("NO PICTURE");
        tx.send(Ev{Ev::Close{}});
      });
    }
  };
  auto outcome = args.outcome;
  if (close_at_ms >= 0) {
    closer = std::thread([tx, close_at_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(close_at_ms));
      tx.send(Ev{Ev::Close{}});
    });
  }
  auto result = run(std::move(args), tx, std::move(rx));
  finished = true;
  if (closer.joinable()) closer.join();
  if (pictures.joinable()) pictures.join();
  auto o = outcome->get();
  line("OUTCOME approved=" + std::to_string(o.approved) + " lost=" + std::to_string(o.lost));
  if (!result) {
    line("RESULT error " + result.error());
    return 1;
  }
  if (!report_path.empty()) std::ofstream(report_path) << *result;
  line("RESULT ok");
  return 0;
}
