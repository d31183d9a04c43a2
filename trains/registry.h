// TrainRegistry: the process-wide map from train id to the host's side of a running train.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/spin_lock.h"
#include "messaging/channel.h"
#include "trains/id_index.h"
#include "trains/stop_flag.h"
#include "trains/worker.h"

namespace drz {

struct TrainEntry {
  StopFlagRef stop_flag;
  MessageSender to_worker;      // host-to-worker channel
  MessageReceiver from_worker;  // worker-to-host channel
};

enum class InitOutcome { Started, AlreadyRegistered, NoThread, NoMemory };

// Starts the worker for a launch; on failure leaves the launch with the caller.
using WorkerStarter = bool (*)(std::unique_ptr<WorkerLaunch>& launch);

// Only the host's thread calls into the registry; workers never touch it. The lock keeps the map
// whole should a server ever call in from two threads; it is held for a lookup or a change of
// the map only, never across a call into Lua, so a spin lock costs a few instructions where a
// mutex costs dozens on every message. It is taken around fork(), so that a child never
// inherits it held. Every method takes the lock itself and calls no Lua.
class TrainRegistry {
 public:
  // The process's registry, made when the module is loaded and never destroyed: detached workers
  // may outlive every static destructor. No guard on each call, as a function-local static has.
  static TrainRegistry& get() noexcept { return *instance_; }

  // Registers `id` and starts its worker with a copy of the source. A failed start undoes the
  // registration whole, so a train that never started never looks registered.
  InitOutcome initialize(int32_t id, const char* source, size_t length, WorkerStarter start);

  // Sets the train's stop flag and drops its entry, freeing what the worker sent and the host
  // did not take. Returns whether the id was registered.
  bool deinitialize(int32_t id);

  // Calls f(TrainEntry*) under the lock, with nullptr for an id that is not registered.
  template <class F>
  auto with_entry(int32_t id, F&& f) {
    std::lock_guard<SpinLock> guard(lock_);
    return f(index_.find(id));
  }

  size_t size();

  // The fork handlers: the lock is taken before fork() and released in both processes after.
  static void lock_for_fork() noexcept;
  static void unlock_after_fork() noexcept;

 private:
  static TrainRegistry* const instance_;

  SpinLock lock_;
  std::unordered_map<int32_t, TrainEntry> entries_;  // guarded by lock_; owns the entries
  IdIndex index_;                                    // guarded by lock_; the same ids, for lookups
};

}  // namespace drz
