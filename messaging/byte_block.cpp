#include "messaging/byte_block.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/asan_poison.h"
#include "common/spin_lock.h"

namespace drz {

namespace {

uint8_t placeholder_byte;

// Freed blocks of the sizes messages usually have are kept for reuse: a block is mostly freed
// on the other thread than the one that made it, which costs the allocator far more than a
// same-thread free, and for larger blocks brings back page faults and heap trimming. Blocks
// from kSmallestClass to kLargestClass bytes come in classes four to a power of two, so that a
// block is never more than a quarter larger than its size: a size in (2^k, 2^(k+1)] gets the
// next of 2^k + j * 2^(k-2), j = 1..4. Larger blocks go straight to calloc and free, with
// exactly their size. Each class keeps at most kClassBlocks blocks and kClassBytes bytes, and
// all classes together at most kCacheBytes (10 MiB); what would overflow them is freed.
//
// ThreadSanitizer builds keep no blocks: a cache shared by every thread would order each thread
// that frees a block before the one that takes it next, as the allocator does not in the
// sanitizer's eyes, and so hide races between threads that merely exchange messages. Tools that
// count the allocator's blocks to find leaks build with DRZ_NO_BLOCK_CACHE.
#if defined(__SANITIZE_THREAD__) || defined(DRZ_NO_BLOCK_CACHE)
constexpr bool kCacheBlocks = false;
#else
constexpr bool kCacheBlocks = true;
#endif
constexpr uint32_t kSmallestClassShift = 4;
constexpr uint32_t kLargestClassShift = 16;
constexpr uint32_t kSmallestClass = 1u << kSmallestClassShift;  // holds the link
constexpr uint32_t kLargestClass = 1u << kLargestClassShift;
constexpr uint32_t kClassesPerPower = 4;
constexpr size_t kClasses = 1 + (kLargestClassShift - kSmallestClassShift) * kClassesPerPower;
constexpr size_t kClassBlocks = 256;
constexpr size_t kClassBytes = size_t{2} << 20;
constexpr size_t kCacheBytes = size_t{10} << 20;

// A stack of free blocks, linked through their first bytes. Host and workers push and pop.
struct FreeList {
  SpinLock lock;
  uint8_t* top = nullptr;  // guarded by lock
  // Changed under lock only. Atomic so that a push may read it without the lock and give up at
  // once when the list looks full: a stream of blocks from the other thread's allocator mostly
  // meets a full list, and the lock and the cache's byte count would cost that block more than
  // its free does. A stale read only sends one block more to free, or one to the locked test.
  std::atomic<size_t> count{0};
};

// Constant-initialised and trivially destroyed, so workers that outlive static destructors
// still find them.
FreeList free_lists[kClasses];
// Bytes of all cached blocks together, at most kCacheBytes. Relaxed: it orders nothing, each
// block is handed over under its class's lock.
std::atomic<size_t> cached_bytes{0};

// The bytes of each block of class `index`.
constexpr uint32_t class_capacity(size_t index) {
  if (index == 0) return kSmallestClass;
  const auto shift = static_cast<uint32_t>(kSmallestClassShift + (index - 1) / kClassesPerPower);
  const auto step = static_cast<uint32_t>((index - 1) % kClassesPerPower + 1);
  return (1u << shift) + step * (1u << (shift - 2));
}

constexpr size_t class_limit(size_t index) {
  return std::min(kClassBlocks, kClassBytes / class_capacity(index));
}

static_assert(class_capacity(kClasses - 1) == kLargestClass);
static_assert(class_capacity(1) == kSmallestClass + kSmallestClass / 4);
static_assert(class_limit(kClasses - 1) > 0);

// Each class's capacity and block limit, looked up rather than worked out at every block.
struct ClassTable {
  uint32_t capacity[kClasses];
  uint32_t limit[kClasses];
};

constexpr ClassTable make_class_table() {
  ClassTable table{};
  for (size_t i = 0; i < kClasses; ++i) {
    table.capacity[i] = class_capacity(i);
    table.limit[i] = static_cast<uint32_t>(class_limit(i));
  }
  return table;
}

constexpr ClassTable kClassTable = make_class_table();

// A forked child has only the thread that called fork(): a list's lock that another thread held
// at that moment would stay held there for ever, and the child's first block of that class would
// wait for it. So fork() takes every list's lock first, in index order (no other code holds two
// at once), and both processes release them after, as the C library's allocator does with its
// arenas. The child also counts its cached bytes anew: a thread that was handing a block over
// may have counted it without linking it, or unlinked it without counting it off.
extern "C" void lock_all_lists() {
  for (FreeList& list : free_lists) list.lock.lock();
}

extern "C" void unlock_all_lists_in_parent() {
  for (FreeList& list : free_lists) list.lock.unlock();
}

extern "C" void unlock_all_lists_in_child() {
  size_t bytes = 0;
  for (size_t index = 0; index < kClasses; ++index) {
    bytes += free_lists[index].count.load(std::memory_order_relaxed) * kClassTable.capacity[index];
  }
  cached_bytes.store(bytes, std::memory_order_relaxed);  // the child has no other thread yet
  unlock_all_lists_in_parent();
}

// Set once, as the library loads; false where the handlers could not be registered, and then no
// block is kept: a held lock could reach a child.
bool keep_blocks = false;

// Registered once, as the library loads; the module stays mapped after an unload, so the
// handlers do too. Priority 101, the first of the library's fork handlers to be registered, as
// fork() runs prepare handlers last registered first and so takes these locks last: after the
// train registry's lock and the sent counters' pool's, neither of which is held with one of
// these.
__attribute__((constructor(101))) void register_fork_handlers() {
  keep_blocks = kCacheBlocks && pthread_atfork(lock_all_lists, unlock_all_lists_in_parent,
                                               unlock_all_lists_in_child) == 0;
}

// The class of a request of `size` bytes (1 to kLargestClass): the smallest that holds it.
size_t class_of(uint32_t size) {
  if (size <= kSmallestClass) return 0;
  const auto shift = static_cast<uint32_t>(31 - __builtin_clz(size - 1));  // 2^shift < size
  const uint32_t step = 1u << (shift - 2);
  const uint32_t steps = (size - (1u << shift) + step - 1) >> (shift - 2);  // 1..4
  return 1 + (shift - kSmallestClassShift) * kClassesPerPower + (steps - 1);
}

// The class whose blocks have exactly `capacity` bytes, or kClasses.
size_t class_of_capacity(uint32_t capacity) {
  if (capacity < kSmallestClass || capacity > kLargestClass) return kClasses;
  const size_t index = class_of(capacity);
  return kClassTable.capacity[index] == capacity ? index : kClasses;
}

// A cached block begins with its link and the count of its bytes that may not be zero; every
// byte past both is zero.
struct CachedHead {
  void* next;
  uint32_t dirty;
};
static_assert(sizeof(CachedHead) <= kSmallestClass, "the head fits in the smallest block");

CachedHead load_head(const uint8_t* block) {
  CachedHead head;
  std::memcpy(&head, block, sizeof head);
  return head;
}

// A cached block of class `index`, every byte zero again, or null.
uint8_t* pop_block(size_t index) {
  FreeList& list = free_lists[index];
  uint8_t* block;
  uint32_t dirty;
  {
    std::lock_guard<SpinLock> guard(list.lock);
    block = list.top;
    if (block == nullptr) return nullptr;
    DRZ_UNPOISON(block + sizeof(CachedHead), kClassTable.capacity[index] - sizeof(CachedHead));
    const CachedHead head = load_head(block);
    list.top = static_cast<uint8_t*>(head.next);
    dirty = head.dirty;
    list.count.store(list.count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }
  cached_bytes.fetch_sub(kClassTable.capacity[index], std::memory_order_relaxed);
  std::memset(block, 0, dirty > sizeof(CachedHead) ? dirty : sizeof(CachedHead));
  return block;
}

// False when the class or the cache is full; the caller frees the block then.
bool push_block(size_t index, uint8_t* block, uint32_t dirty) {
  FreeList& list = free_lists[index];
  const uint32_t limit = kClassTable.limit[index];
  if (list.count.load(std::memory_order_relaxed) >= limit) return false;
  const uint32_t capacity = kClassTable.capacity[index];
  // Reserved before the push, so that the blocks cached never add up to more than the bound.
  if (cached_bytes.fetch_add(capacity, std::memory_order_relaxed) + capacity > kCacheBytes) {
    cached_bytes.fetch_sub(capacity, std::memory_order_relaxed);
    return false;
  }
  {
    std::lock_guard<SpinLock> guard(list.lock);
    const size_t count = list.count.load(std::memory_order_relaxed);
    if (count < limit) {
      const CachedHead head{list.top, dirty};
      std::memcpy(block, &head, sizeof head);
      // The head stays readable, so that the leak checker follows the links to every block.
      DRZ_POISON(block + sizeof head, capacity - sizeof head);
      list.top = block;
      list.count.store(count + 1, std::memory_order_relaxed);
      return true;
    }
  }
  cached_bytes.fetch_sub(capacity, std::memory_order_relaxed);
  return false;
}

}  // namespace

uint8_t* empty_placeholder() noexcept { return &placeholder_byte; }

uint32_t block_capacity(uint32_t size) noexcept {
  if (size == 0 || size > kLargestClass) return size;
  return kClassTable.capacity[class_of(size)];
}

void free_bytes(uint8_t* data, uint32_t capacity, uint32_t dirty) noexcept {
  if (data == nullptr || capacity == 0) return;
  const size_t index = class_of_capacity(capacity);
  if (keep_blocks && index < kClasses && push_block(index, data, dirty)) return;
  std::free(data);
}

ByteBlock ByteBlock::allocate(uint32_t size) noexcept {
  if (size == 0) return ByteBlock(empty_placeholder(), 0, 0);
  if (size > kLargestClass) {
    auto* bytes = static_cast<uint8_t*>(std::calloc(size, 1));
    if (bytes == nullptr) return ByteBlock();
    return ByteBlock(bytes, size, size);
  }
  const size_t index = class_of(size);
  const uint32_t capacity = kClassTable.capacity[index];
  uint8_t* bytes = keep_blocks ? pop_block(index) : nullptr;
  if (bytes == nullptr) {
    bytes = static_cast<uint8_t*>(std::calloc(capacity, 1));
    if (bytes == nullptr) return ByteBlock();
  }
  return ByteBlock(bytes, capacity, size);
}

}  // namespace drz
