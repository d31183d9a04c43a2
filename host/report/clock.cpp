/*
 * Turns one reading of the monotonic clock into a single number, in whole nanoseconds or in
 * seconds.
 */
#include "host/report/clock.h"

#include "scheduling/monotonic.h"

namespace drz {

int64_t monotonic_nanoseconds() noexcept {
  const MonotonicInstant now = monotonic_now();
  // 2 seconds and 5 nanoseconds give 2000000005.
  return now.seconds * kNanosecondsPerSecond + now.nanoseconds;
}

double monotonic_seconds() noexcept {
  const MonotonicInstant now = monotonic_now();
  return static_cast<double>(now.seconds) + static_cast<double>(now.nanoseconds) / 1e9;
}

}  // namespace drz
