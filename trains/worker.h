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

// The stack a worker thread reserves, given the stack the C library gives a thread made with
// default attributes (the soft RLIMIT_STACK when the process started, 8 MiB on a default
// system; 2 MiB when that limit is unlimited) and whether the soft limit is unlimited now: that
// much on 32-bit, where the address space decides how many trains fit, and the operator sets how
// many with the limit; on 64-bit, where only the pages a recursion reaches cost memory, at least
// 16 MiB. Under an unlimited limit, where the server's own thread may grow without bound, at
// least what the default limit gives (8 MiB). Never less than 1 MiB, which holds everything
// LuaJIT bounds by itself (200 levels of nesting in the parser and in string patterns).
// Recursion through C functions (a __tostring that formats its own object, a sort comparator
// that sorts again, a loader that requires, an ffi callback that calls itself) LuaJIT stops only
// when the Lua stack reaches its fixed limit, and the C stack that takes depends on how the
// server's LuaJIT was built: with Debian's a 32-bit worker needs up to 5.75 MiB through ffi
// callbacks, a 64-bit one 7.8 MiB. With the default limit or none on 32-bit, and always on
// 64-bit, such a recursion ends in the catchable "stack overflow" as on the host's thread.
size_t worker_stack_size(size_t thread_default, bool limit_unlimited) noexcept;

// Whether the process's soft stack limit is unlimited.
bool stack_limit_unlimited() noexcept;

// Runs `body` with the launch on a new detached thread, created here on the calling thread, so
// that it starts with everything a thread takes from its creator (signal mask, nice value, CPU
// affinity, name). On failure returns false and leaves `launch` with the caller.
bool start_worker_thread(std::unique_ptr<WorkerLaunch>& launch, WorkerBody body) noexcept;

}  // namespace drz
