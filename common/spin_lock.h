// A lock held for a few instructions at a time, cheaper than a mutex when nobody else holds it.
#pragma once

#include <sched.h>

#include <atomic>

namespace drz {

// A holder that lost its CPU is waited for with sched_yield. Never held across a call into Lua.
class SpinLock {
 public:
  void lock() noexcept {
    int spins = 0;
    while (locked_.exchange(true, std::memory_order_acquire)) {  // pairs: release in unlock
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < 64) {
          __builtin_ia32_pause();
        } else {
          sched_yield();
        }
      }
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }  // pairs: lock
  // Whether anyone holds it at this moment, for a probe that watches it from outside.
  bool held() const noexcept { return locked_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace drz
