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

// Reserved stack of each worker thread: what a host thread gets by default on 32-bit, twice that
// on 64-bit, where only the pages a recursion reaches cost memory. LuaJIT stops recursion through
// C functions (a __tostring that formats its own object, a sort comparator that sorts again, a
// loader that requires, an ffi callback that calls itself) only when the Lua stack reaches its
// fixed limit, and the C stack that takes depends on how the server's LuaJIT was built: with
// Debian's a 32-bit worker needs up to 5.75 MiB through ffi callbacks, a 64-bit one 7.8 MiB.
// At this size such a recursion ends in the catchable "stack overflow" as on the host's thread.
constexpr size_t kWorkerStackSize = (sizeof(void*) == 4 ? 8 : 16) * size_t{1024 * 1024};

// Runs `body` with the launch on a new detached thread, created here on the calling thread, so
// that it starts with everything a thread takes from its creator (signal mask, nice value, CPU
// affinity, name). On failure returns false and leaves `launch` with the caller.
bool start_worker_thread(std::unique_ptr<WorkerLaunch>& launch, WorkerBody body) noexcept;

}  // namespace drz
