// The worker thread's run: its Lua state, the script and the tick loop.
#pragma once

#include <memory>

#include "trains/worker.h"

namespace drz {

// Starts the detached worker thread of a train; on failure the launch stays with the caller.
bool start_train_worker(std::unique_ptr<WorkerLaunch>& launch) noexcept;

}  // namespace drz
