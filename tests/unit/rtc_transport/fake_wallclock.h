#pragma once
// OpenSSL runs its DTLS retransmission timer on gettimeofday(). A test binary that links this library
// replaces gettimeofday() for the whole process, so that the timer follows the test's fake clock:
// after set_wallclock(t), the system time reads as a fixed epoch plus t's distance from Instant{}.
// Until the first call the real time is returned.
#include <chrono>

namespace tav_test {

void set_wallclock(std::chrono::steady_clock::time_point now);

}  // namespace tav_test
