// Starting a train's worker thread and what it is started with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "messaging/channel.h"
#include "trains/stop_flag.h"

namespace drz {

// Everything a worker owns, handed over whole to its thread.
struct WorkerLaunch {
  StopFlagRef stop_flag;
  int32_t train_id = 0;
  MessageSender to_host;      // worker-to-host channel
  MessageReceiver from_host;  // host-to-worker channel
  std::string source;         // every byte of the script, zero bytes included
};

using WorkerBody = void (*)(std::unique_ptr<WorkerLaunch> launch);

// Reserved stack of each worker thread. LuaJIT bounds recursion through C functions (a sort
// comparator that sorts again, say) only by its Lua stack limit, which a 32-bit worker reaches
// after about 1.5 MiB of C stack; 2 MiB turns that into LuaJIT's "stack overflow" error, and a
// thousand trains still reserve only half of a 32-bit address space.
constexpr size_t kWorkerStackSize = 2 * 1024 * 1024;

// Runs `body` with the launch on a detached thread of its own: one kept waiting for a launch, or
// else a new one. The thread starts with the calling thread's CPU affinity and name, as a thread
// it created would. On failure returns false and leaves `launch` with the caller.
bool start_worker_thread(std::unique_ptr<WorkerLaunch>& launch, WorkerBody body) noexcept;

// Ends the threads kept waiting for a launch; the next start makes new ones. For when no train
// is registered, so that idle threads do not outlive the trains.
void release_idle_workers() noexcept;

}  // namespace drz
