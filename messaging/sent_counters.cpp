#include "messaging/sent_counters.h"

#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>

#include "common/asan_poison.h"
#include "common/spin_lock.h"

namespace drz {

#if defined(__SANITIZE_THREAD__)

// ThreadSanitizer builds take each counter from the allocator: a pool under one lock would order
// every thread that makes or frees a channel after the last one that did, as the allocator does
// not in the sanitizer's eyes, and so hide races between threads that merely exchange messages.
SentCounter* acquire_sent_counter() noexcept { return new (std::nothrow) SentCounter(); }

void release_sent_counter(SentCounter* counter) noexcept { delete counter; }

#else

namespace {

// Counters come in pages that are never freed: a counter is reused by the next channel, and
// the pages stay for workers that outlive every static destructor. Constant-initialised.
constexpr size_t kPageCounters = 512;

struct Page {
  SentCounter counters[kPageCounters];
  Page* previous;  // every page stays reachable, for the leak checker too
};

SpinLock pool_lock;
SentCounter* free_counters = nullptr;  // guarded by pool_lock
// A free counter is poisoned from its value up to its link in the AddressSanitizer build, so
// that a read through a pointer kept past its release is reported; the link stays readable for
// the pool itself. The sanitizer poisons whole 8-byte granules only: on 64-bit a page's counters
// start at multiples of 16 bytes, and the value with its padding fills one.
constexpr size_t kPoisonedBytes = offsetof(SentCounter, next_free);
#if defined(__SANITIZE_ADDRESS__)
static_assert(kPoisonedBytes % 8 == 0 && sizeof(SentCounter) % 8 == 0,
              "a counter's poisoned part fills whole granules");
#endif

Page* page = nullptr;  // the newest page, the one being handed out; guarded by pool_lock
size_t page_used = kPageCounters;  // counters of `page` handed out; guarded by pool_lock

// The pool's lock is taken around fork(), so that a child never inherits it held. Priority 102:
// registered after the block cache's handlers and before the train registry's, so that fork(),
// which runs prepare handlers last registered first, takes the library's locks in one order. The
// pool's lock is never held with another of them, so that order is only for its being defined.
void lock_pool() noexcept { pool_lock.lock(); }
void unlock_pool() noexcept { pool_lock.unlock(); }
__attribute__((constructor(102))) void register_fork_handlers() {
  (void)pthread_atfork(lock_pool, unlock_pool, unlock_pool);
}

}  // namespace

SentCounter* acquire_sent_counter() noexcept {
  std::lock_guard<SpinLock> guard(pool_lock);
  SentCounter* counter = free_counters;
  if (counter != nullptr) {
    free_counters = counter->next_free;
    counter->next_free = nullptr;
    DRZ_UNPOISON(counter, kPoisonedBytes);
    counter->value.store(0, std::memory_order_relaxed);  // published with the channel
    return counter;
  }
  if (page_used == kPageCounters) {
    // The whole page is allocated at once, under the lock: it is rare, and short.
    void* bytes = std::malloc(sizeof(Page));
    if (bytes == nullptr) return nullptr;
    page = new (bytes) Page{{}, page};
    page_used = 0;
  }
  return &page->counters[page_used++];
}

void release_sent_counter(SentCounter* counter) noexcept {
  if (counter == nullptr) return;
  DRZ_POISON(counter, kPoisonedBytes);  // before it is linked, while no other thread can take it
  std::lock_guard<SpinLock> guard(pool_lock);
  counter->next_free = free_counters;
  free_counters = counter;
}

#endif

}  // namespace drz
