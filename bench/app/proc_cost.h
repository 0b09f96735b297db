#pragma once
// What a tree of processes costs: CPU time, wake-ups (context switches of every thread) and
// proportional memory, read from /proc for a process and all its descendants (the program and the
// web processes it starts), between two samples.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tav_bench {

struct ThreadState {
  std::string name;
  double cpu_seconds = 0;
  uint64_t switches = 0;
};

struct ProcState {
  pid_t pid = 0;
  std::string name;        // the program's name and first argument, short
  double cpu_seconds = 0;  // user + system time of every thread so far
  uint64_t switches = 0;   // voluntary + involuntary context switches of every thread so far
  int threads = 0;
  double pss_mib = 0;
  std::map<pid_t, ThreadState> tasks;  // by thread ID
};

// The process `root` and every process below it that is alive now.
std::map<pid_t, ProcState> sample_tree(pid_t root);

struct ProcCost {
  pid_t pid = 0;
  std::string name;
  double core_percent = 0;   // CPU time over the interval, in % of one core
  double wakeups_per_s = 0;  // context switches per second over the interval
  int threads = 0;
  double pss_mib = 0;
  // Its busiest threads over the interval, most CPU first: name, % core, wake-ups per second.
  struct Thread {
    std::string name;
    double core_percent = 0;
    double wakeups_per_s = 0;
  };
  std::vector<Thread> busiest;
};

// The cost of each process alive at both samples, `seconds` apart.
std::vector<ProcCost> cost_between(const std::map<pid_t, ProcState>& before,
                                   const std::map<pid_t, ProcState>& after, double seconds);

// A table of the processes and their sum, one line each; with `threads` > 0 that many of each
// process's busiest threads below it.
std::string cost_table(const std::vector<ProcCost>& costs, int threads = 0);

}  // namespace tav_bench
