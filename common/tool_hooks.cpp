#include "common/tool_hooks.h"

#include <atomic>

namespace drz {

namespace {
// Publishes nothing but itself, stored before the threads that load it start: relaxed.
std::atomic<const ToolHooks*> hooks_in_force{nullptr};
}  // namespace

void set_tool_hooks(const ToolHooks* hooks) noexcept {
  hooks_in_force.store(hooks, std::memory_order_relaxed);
}

const ToolHooks* tool_hooks() noexcept { return hooks_in_force.load(std::memory_order_relaxed); }

}  // namespace drz
