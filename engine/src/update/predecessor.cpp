// The end of the version an update replaces: waited for within a bound, then forced, so that the
// new version never waits without limit behind one that is stopped or hung.
#include <fmt/format.h>
#include <signal.h>

#include <string>

#include "process.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/update/update.h"

namespace tav_engine::update {

using common::diag;
using common::diagf;

PredecessorEnd end_predecessor(const PredecessorOps& ops, std::chrono::milliseconds bound) {
  if (ops.ended_within(bound)) return PredecessorEnd::Ended;
  struct Step {
    int signal;
    std::string why;    // said before the signal is sent
    const char* ended;  // said when the process ended on it
    PredecessorEnd end;
  };
  const Step steps[] = {
      {SIGTERM, fmt::format("не закончилась за {} с — завершаю её (SIGTERM)", kPredecessorWait.count()),
       "завершена (SIGTERM)", PredecessorEnd::Terminated},
      {SIGKILL,
       fmt::format("не закончилась за {} с после SIGTERM — завершаю её принудительно (SIGKILL)",
                   kSignalWait.count()),
       "завершена принудительно (SIGKILL)", PredecessorEnd::Killed},
  };
  for (const auto& step : steps) {
    diagf("обновление: прежняя версия {}", step.why);
    if (!ops.send(step.signal)) {
      diag("обновление: прежнюю версию завершить не удалось");
      return PredecessorEnd::Running;
    }
    if (ops.ended_within(kSignalWait)) {
      diagf("обновление: прежняя версия {}", step.ended);
      return step.end;
    }
  }
  diag("обновление: прежняя версия не закончилась и после SIGKILL");
  return PredecessorEnd::Running;
}

PredecessorEnd end_predecessor(int pid, std::chrono::milliseconds bound) {
  const process::Watched watched(pid);
  if (!watched.valid()) return PredecessorEnd::Ended;
  return end_predecessor({[&](std::chrono::milliseconds wait) { return watched.ended_within(wait); },
                          [&](int signal) {
                            // Only what an update left behind is ended: a number handed in on the command
                            // line may name any process of this user, or of all users for root.
                            if (process::older_copy(pid)) return watched.send(signal);
                            diagf("обновление: процесс {} — не прежняя версия этой программы, его не трогаю",
                                  pid);
                            return false;
                          }},
                         bound);
}

}  // namespace tav_engine::update
