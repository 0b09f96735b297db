/*
 * Samples CPU time, context switches, thread counts and proportional memory from /proc for a
 * process and its descendants, then turns two samples into per-process costs and a text table.
 * sample_tree first reads every /proc/PID/stat to learn each parent, then walks down from the
 * root, reading each found process's command line, smaps_rollup and every thread under task/.
 * cost_between pairs two samples by PID and by thread ID, and cost_table prints its result with a
 * totals line. A process or thread whose stat cannot be read or parsed is left out of a sample.
 */
#include "proc_cost.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace tav_bench {
namespace fs = std::filesystem;
namespace {

// A missing or unreadable file yields an empty string rather than an error, and callers read that
// as no data.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parent and CPU ticks from /proc/PID/stat (the name in parentheses may hold spaces).
bool read_stat(const fs::path& dir, pid_t& parent, uint64_t& ticks, int& threads) {
  std::string s = slurp(dir / "stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) return false;
  // Fields are taken after the last ')', so spaces or parentheses in the name cannot shift them;
  // +2 skips the ')' and the space after it.
  std::istringstream in(s.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (in >> field) f.push_back(field);
  // After the name: state(0) ppid(1) ... utime(11) stime(12) ... num_threads(17)
  if (f.size() < 18) return false;
  parent = pid_t(std::stol(f[1]));
  // utime + stime in clock ticks, e.g. 250 ticks at 100 per second become 2.5 s once the caller
  // divides.
  ticks = std::stoull(f[11]) + std::stoull(f[12]);
  threads = std::stoi(f[17]);
  return true;
}

uint64_t switches_in(const std::string& status) {
  std::istringstream in(status);
  std::string line;
  uint64_t n = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
      n += std::stoull(line.substr(line.find(':') + 1));
  }
  return n;
}

// Each thread's CPU time and context switches: a process's own counters lose those of threads
// that ended, so the cost is summed thread by thread.
std::map<pid_t, ThreadState> tasks_of(const fs::path& dir, double tick) {
  std::map<pid_t, ThreadState> out;
  std::error_code ec;
  // With an error code, a task directory that vanished just yields no threads instead of throwing.
  for (const auto& task : fs::directory_iterator(dir / "task", ec)) {
    try {
      pid_t parent;
      uint64_t ticks;
      int threads;
      if (!read_stat(task.path(), parent, ticks, threads)) continue;
      std::string name = slurp(task.path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      // Keyed by the thread ID from the directory name, so cost_between can match each thread
      // across samples.
      out[pid_t(std::stol(task.path().filename().string()))] =
          ThreadState{name, double(ticks) / tick, switches_in(slurp(task.path() / "status"))};
    } catch (const std::exception&) {
      // the thread ended while it was read
    }
  }
  return out;
}

double pss_of(const fs::path& dir) {
  std::istringstream in(slurp(dir / "smaps_rollup"));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Pss:")) return std::stod(line.substr(4)) / 1024.0;
  return 0;
}

std::string name_of(const fs::path& dir) {
  std::string cmd = slurp(dir / "cmdline");
  std::vector<std::string> args;
  for (size_t at = 0; at < cmd.size();) {
    auto end = cmd.find('\0', at);
    if (end == std::string::npos) end = cmd.size();
    args.push_back(cmd.substr(at, end - at));
    at = end + 1;
  }
  if (args.empty()) return slurp(dir / "comm");
  std::string name = fs::path(args[0]).filename().string();
  // A second argument that is no option is added, e.g. "/usr/bin/python3 /opt/run.py -v" gives
  // "python3 run.py"; the name is cut to 40 characters for the table column.
  if (args.size() > 1 && !args[1].starts_with("-")) name += " " + fs::path(args[1]).filename().string();
  return name.substr(0, 40);
}

}  // namespace

std::map<pid_t, ProcState> sample_tree(pid_t root) {
  // Clock ticks per second, read once for every call.
  static const double tick = double(sysconf(_SC_CLK_TCK));
  struct Raw {
    pid_t parent;
    uint64_t ticks;
    int threads;
  };
  std::map<pid_t, Raw> all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    Raw r{};
    try {
      if (read_stat(e.path(), r.parent, r.ticks, r.threads)) all[pid_t(std::stol(n))] = r;
    } catch (const std::exception&) {
      // the process ended while it was read
    }
  }
  std::map<pid_t, ProcState> out;
  // Depth-first walk over the parent links gathered above; a PID missing from that first pass is
  // skipped.
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto it = all.find(p);
    if (it == all.end()) continue;
    fs::path dir = fs::path("/proc") / std::to_string(p);
    ProcState st{p,           name_of(dir),       double(it->second.ticks) / tick, 0, it->second.threads,
                 pss_of(dir), tasks_of(dir, tick)};
    for (const auto& [tid, t] : st.tasks) st.switches += t.switches;
    out[p] = std::move(st);
    for (const auto& [child, raw] : all)
      if (raw.parent == p) todo.push_back(child);
  }
  return out;
}

std::vector<ProcCost> cost_between(const std::map<pid_t, ProcState>& before,
                                   const std::map<pid_t, ProcState>& after, double seconds) {
  std::vector<ProcCost> out;
  for (const auto& [pid, a] : after) {
    auto it = before.find(pid);
    // A process that started after the first sample has no baseline and is left out.
    if (it == before.end()) continue;
    // E.g. 1.5 s more CPU over 60 s gives 2.5 % of one core.
    ProcCost c{pid,       a.name, 100.0 * (a.cpu_seconds - it->second.cpu_seconds) / seconds, 0, a.threads,
               a.pss_mib, {}};
    // Wake-ups of the threads alive at the end (those that started meanwhile count whole).
    double switches = 0;
    for (const auto& [tid, t] : a.tasks) {
      auto was = it->second.tasks.find(tid);
      // A thread absent from the first sample gets a baseline of 0, so its whole CPU time and
      // switches count.
      const double cpu = t.cpu_seconds - (was == it->second.tasks.end() ? 0 : was->second.cpu_seconds);
      const double sw =
          double(t.switches) - (was == it->second.tasks.end() ? 0 : double(was->second.switches));
      switches += sw;
      c.busiest.push_back({t.name, 100.0 * cpu / seconds, sw / seconds});
    }
    c.wakeups_per_s = switches / seconds;
    std::sort(c.busiest.begin(), c.busiest.end(), [](const auto& x, const auto& y) {
      return x.core_percent != y.core_percent ? x.core_percent > y.core_percent
                                              : x.wakeups_per_s > y.wakeups_per_s;
    });
    out.push_back(std::move(c));
  }
  return out;
}

std::string cost_table(const std::vector<ProcCost>& costs, int threads) {
  std::string t = fmt::format("{:<8} {:<40} {:>8} {:>10} {:>8} {:>9}\n", "pid", "process", "% core",
                              "wakeups/s", "threads", "PSS MiB");
  // ProcCost's zero defaults make it the accumulator for the totals line.
  ProcCost sum;
  for (const auto& c : costs) {
    t += fmt::format("{:<8} {:<40} {:>8.2f} {:>10.1f} {:>8} {:>9.1f}\n", c.pid, c.name, c.core_percent,
                     c.wakeups_per_s, c.threads, c.pss_mib);
    // At most `threads` lines per process, fewer if it has fewer threads.
    for (int i = 0; i < threads && i < int(c.busiest.size()); ++i)
      t += fmt::format("{:<8}   thread {:<31} {:>8.2f} {:>10.1f}\n", "", c.busiest[size_t(i)].name,
                       c.busiest[size_t(i)].core_percent, c.busiest[size_t(i)].wakeups_per_s);
    sum.core_percent += c.core_percent;
    sum.wakeups_per_s += c.wakeups_per_s;
    sum.threads += c.threads;
    sum.pss_mib += c.pss_mib;
  }
  t += fmt::format("{:<8} {:<40} {:>8.2f} {:>10.1f} {:>8} {:>9.1f}\n", "",
                   fmt::format("all {} processes", costs.size()), sum.core_percent, sum.wakeups_per_s,
                   sum.threads, sum.pss_mib);
  return t;
}

}  // namespace tav_bench
