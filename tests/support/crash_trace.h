#pragma once
// Test programs: print a stack trace on a crash, so that a failure in a child process of an
// end-to-end test leaves a trace in its output.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

namespace tav_test {

inline void print_trace_and_die(int sig) {
  void* frames[64];
  int n = backtrace(frames, 64);
  const char msg[] = "\n*** crash, stack:\n";
  (void)!write(2, msg, sizeof msg - 1);
  backtrace_symbols_fd(frames, n, 2);
  signal(sig, SIG_DFL);
  raise(sig);
}

inline void install_crash_trace() {
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) signal(sig, print_trace_and_die);
}

}  // namespace tav_test
