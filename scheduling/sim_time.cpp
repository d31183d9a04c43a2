/*
 * Keeps one process-wide float in a lock-free atomic, 0 until the first store, so that a reader on
 * another thread gets a whole value.
 */
#include "scheduling/sim_time.h"

#include <atomic>

namespace drz {

namespace {
std::atomic<float> sim_time{0.0f};
static_assert(std::atomic<float>::is_always_lock_free, "the time must be read whole");
}  // namespace

float simulation_time() noexcept { return sim_time.load(std::memory_order_relaxed); }

void set_simulation_time(float time) noexcept { sim_time.store(time, std::memory_order_relaxed); }

float to_single(double time) noexcept { return static_cast<float>(time); }

}  // namespace drz
