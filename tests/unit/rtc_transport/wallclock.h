#pragma once
// usrsctp (and OpenSSL) read the system time through gettimeofday() for some of their decisions: SCTP
// retransmits only chunks that have been outstanding for a retransmission time-out by that clock. A
// test whose clock skips ahead must move that clock along, or retransmission never happens. Linking
// this library replaces gettimeofday() for the whole test process; until one of these is called it
// returns the real time.
#include <chrono>

namespace tav_test {

// From now on the system time is the real time plus every skip made so far (for clocks that are real
// time plus skips).
void wallclock_skip(std::chrono::nanoseconds skip);
// From now on the system time is a fixed epoch plus `now`'s distance from Instant{}, until the next call
// (for fully fake clocks: call it whenever the fake clock moves).
void wallclock_follow(std::chrono::steady_clock::time_point now);

}  // namespace tav_test
