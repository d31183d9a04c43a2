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

// Reserved stack of each worker thread. LuaJIT stops recursion through C functions (a
// __tostring that formats its own object, a sort comparator that sorts again, a loader that
// requires, an ffi callback that calls itself) only when the Lua stack reaches its fixed limit.
// By then a 32-bit worker has used up to 4.3 MiB of C stack, 5.75 MiB through ffi callbacks; a
// 64-bit one 3.8 and 7.8 MiB. Each size holds the deepest, so that every such recursion ends in
// the catchable "stack overflow" as on the server's own 8 MiB thread. Only the pages a recursion
// reaches become resident; the rest costs address space alone.
constexpr size_t kWorkerStackSize = (sizeof(void*) == 4 ? 6 : 10) * size_t{1024 * 1024};

// Runs `body` with the launch on a detached thread of its own: one kept waiting for a launch, or
// else a new one. The thread starts with the calling thread's CPU affinity and name, as a thread
// it created would. On failure returns false and leaves `launch` with the caller.
bool start_worker_thread(std::unique_ptr<WorkerLaunch>& launch, WorkerBody body) noexcept;

// Ends the threads kept waiting for a launch; the next start makes new ones. For when no train
// is registered, so that idle threads do not outlive the trains.
void release_idle_workers() noexcept;

}  // namespace drz
