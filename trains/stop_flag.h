// The flag through which the host ends a worker: set once, never cleared.
#pragma once

#include <atomic>
#include <memory>

namespace drz {

// Shared by a train's registry entry and its worker. It publishes nothing but its own value, so
// the store and the loads are relaxed.
class StopFlag {
 public:
  void set() noexcept { stop_.store(true, std::memory_order_relaxed); }
  bool is_set() const noexcept { return stop_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stop_{false};
};

using StopFlagRef = std::shared_ptr<StopFlag>;

}  // namespace drz
