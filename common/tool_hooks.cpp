/*
 * Holds the pointer that tool_hooks() loads.
 */
#include "common/tool_hooks.h"

namespace drz {

std::atomic<const ToolHooks*> tool_hooks_in_force{nullptr};

// The table isn't copied: it must outlive its readers.
void set_tool_hooks(const ToolHooks* hooks) noexcept {
  tool_hooks_in_force.store(hooks, std::memory_order_relaxed);
}

}  // namespace drz
