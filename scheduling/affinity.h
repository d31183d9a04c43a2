// CPU affinity of the calling thread.
#pragma once

#include <cstdint>

namespace drz {

// Restricts the calling thread to the CPUs whose bits are set (bit i is CPU i). A failure, an
// empty mask among them, leaves the thread's affinity as it was, and returns false.
bool set_affinity_mask(uint32_t mask) noexcept;

}  // namespace drz
