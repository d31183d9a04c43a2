#include "scheduling/affinity.h"

#include <sched.h>

#include <cstring>

namespace drz {

namespace {
// Room for 1024 CPUs.
constexpr size_t kSetWords = 1024 / 32;
}  // namespace

bool set_affinity_mask(uint32_t mask) noexcept {
  uint32_t words[kSetWords];
  std::memset(words, 0, sizeof words);
  words[0] = mask;  // CPU i is bit i % 32 of word i / 32
  cpu_set_t set;
  static_assert(sizeof set == sizeof words, "the kernel's set holds 1024 CPUs");
  std::memcpy(&set, words, sizeof set);
  return sched_setaffinity(0, sizeof set, &set) == 0;  // pid 0: the calling thread
}

}  // namespace drz
