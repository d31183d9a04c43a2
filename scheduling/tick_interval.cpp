#include "scheduling/tick_interval.h"

#include <atomic>

namespace drz {

namespace {
// Constant-initialised: holds its default before any code of the module runs.
std::atomic<int64_t> interval{kDefaultTickInterval};
static_assert(std::atomic<int64_t>::is_always_lock_free, "a 64-bit interval must be read whole");
}  // namespace

int64_t tick_interval() noexcept { return interval.load(std::memory_order_relaxed); }

void set_tick_interval(int64_t milliseconds) noexcept {
  interval.store(milliseconds, std::memory_order_relaxed);
}

}  // namespace drz
