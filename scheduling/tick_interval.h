// The pause, in milliseconds, that every worker makes after each Think call.
#pragma once

#include <cstdint>

namespace drz {

constexpr int64_t kDefaultTickInterval = 100;

// Any thread. The value publishes nothing but itself, so access is relaxed.
int64_t tick_interval() noexcept;
void set_tick_interval(int64_t milliseconds) noexcept;

}  // namespace drz
