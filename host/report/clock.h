// The tools' readings of the monotonic clock, the one the module's workers read
// (scheduling/monotonic.h), as one number, and of a thread's own CPU time.
#pragma once

#include <cstdint>

namespace drz {

constexpr int64_t kNanosecondsPerSecond = 1000000000;

// Nanoseconds of the monotonic clock.
int64_t monotonic_nanoseconds() noexcept;

// Seconds of the monotonic clock, as Host.Time returns them.
double monotonic_seconds() noexcept;

// Nanoseconds of CPU time that the calling thread has used.
int64_t thread_cpu_nanoseconds() noexcept;

}  // namespace drz
