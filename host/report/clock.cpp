/*
 * Gives readings of the monotonic clock and of the thread's CPU clock, each as a single number.
 */
#include "host/report/clock.h"

#include <ctime>

#include "scheduling/monotonic.h"

namespace drz {

int64_t monotonic_nanoseconds() noexcept {
  const MonotonicInstant now = monotonic_now();
  return now.seconds * kNanosecondsPerSecond + now.nanoseconds;
}

double monotonic_seconds() noexcept {
  const MonotonicInstant now = monotonic_now();
  return static_cast<double>(now.seconds) + static_cast<double>(now.nanoseconds) / 1e9;
}

int64_t thread_cpu_nanoseconds() noexcept {
  // Zeroed first, so that a failed clock_gettime gives 0 and not an indeterminate value.
  timespec used{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return static_cast<int64_t>(used.tv_sec) * kNanosecondsPerSecond + used.tv_nsec;
}

}  // namespace drz
