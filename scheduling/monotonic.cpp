#include "scheduling/monotonic.h"

#include <cerrno>
#include <ctime>

namespace drz {

MonotonicInstant monotonic_now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec)};
}

double elapsed_seconds(MonotonicInstant start, MonotonicInstant now) noexcept {
  if (now.seconds < start.seconds ||
      (now.seconds == start.seconds && now.nanoseconds < start.nanoseconds)) {
    return 0.0;
  }
  // Signed: the difference is not negative here, and a signed 64-bit integer converts to a
  // double in one instruction on 32-bit x86, where an unsigned one takes a branchy sequence.
  int64_t s = now.seconds - start.seconds;
  int64_t n = now.nanoseconds - start.nanoseconds;
  if (n < 0) {
    n += 1000000000;
    s -= 1;
  }
  return static_cast<double>(n) / 1e9 + static_cast<double>(s);
}

void sleep_milliseconds(int64_t milliseconds) noexcept {
  if (milliseconds <= 0) return;
  timespec span{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>((milliseconds % 1000) * 1000000)};
  while (nanosleep(&span, &span) != 0 && errno == EINTR) {
  }
}

}  // namespace drz
