// Readings of the monotonic clock and the elapsed-time rule that workers use.
#pragma once

#include <cstdint>

namespace drz {

struct MonotonicInstant {
  int64_t seconds;
  int64_t nanoseconds;  // 0 to 999,999,999
};

MonotonicInstant monotonic_now() noexcept;

// Seconds from `start` to `now`: 0 when `now` is earlier, else s + n / 1e9.
double elapsed_seconds(MonotonicInstant start, MonotonicInstant now) noexcept;

// Sleeps for the whole span, resuming after signals; 0 or less returns at once.
void sleep_milliseconds(int64_t milliseconds) noexcept;

}  // namespace drz
