// TrainRegistry: the process-wide table from train id to the host's side of a running train.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/spin_lock.h"
#include "messaging/channel.h"
#include "trains/id_index.h"
#include "trains/train_entry.h"
#include "trains/worker.h"

namespace drz {

enum class InitOutcome { Started, AlreadyRegistered, NoThread, NoMemory };

// Starts the worker for a launch; on failure leaves the launch with the caller.
using WorkerStarter = bool (*)(std::unique_ptr<WorkerLaunch>& launch);

// Only the host's thread calls into the registry; workers never touch it. The lock keeps the
// table whole should a server ever call in from two threads; it is held for a lookup or a change
// of the table only: what a train is made of is made before it is taken, its thread is started
// and its ends are freed after it is released, and it is never held across a call into Lua, so
// a spin lock costs a few instructions where a mutex costs dozens on every message. It is taken
// around fork(), so that a child never inherits it held. Every method takes the lock itself and
// calls no Lua.
class TrainRegistry {
 public:
  // The process's registry, made when the module is loaded and never destroyed: detached workers
  // may outlive every static destructor. No guard on each call, as a function-local static has.
  static TrainRegistry& get() noexcept { return *instance_; }

  // Registers `id` and starts its worker with a copy of the source. A registered id is decided
  // before anything is copied; a failed start undoes the registration whole, so a train that
  // never started never looks registered.
  InitOutcome initialize(int32_t id, const char* source, size_t length, WorkerStarter start);

  // Takes the train out of the table; null for an id that is not registered.
  std::unique_ptr<TrainEntry> remove(int32_t id) noexcept;

  // Stops a train that remove() took out and lets go of its ends. What its worker sent and the
  // host did not take goes with the worker's thread as it ends; when the worker has ended, a
  // slice of it goes here and the rest a slice at each later call of pay_backlog().
  void retire(std::unique_ptr<TrainEntry> entry) noexcept;

  // remove() and retire(); returns whether the id was registered.
  bool deinitialize(int32_t id) noexcept;

  // Frees a slice of what ended workers left waiting, if anything is left; the host's thread,
  // from the host functions, so that no call pays for a whole backlog.
  void pay_backlog() noexcept {
    if (backlog_waiting_.load(std::memory_order_relaxed)) drop_backlog_slice();
  }

  // Blocks that one call frees of an ended worker's backlog: about a quarter of a millisecond.
  static constexpr size_t kBacklogSlice = 4096;

  // Calls f(TrainEntry*) under the lock, with nullptr for an id that is not registered.
  template <class F>
  auto with_entry(int32_t id, F&& f) {
    std::lock_guard<SpinLock> guard(lock_);
    IdIndex::Slot* slot = index_.find(id);
    return f(slot != nullptr ? slot->entry : nullptr);
  }

  // True when the train's worker has sent a block that the host has not taken; false for an id
  // that is not registered. Reads the index and the train's counter only, not its entry.
  bool has_pending(int32_t id) noexcept {
    std::lock_guard<SpinLock> guard(lock_);
    const IdIndex::Slot* slot = index_.find(id);
    return slot != nullptr && slot->sent != nullptr &&
           slot->sent->load(std::memory_order_acquire) != slot->received;  // pairs: send
  }

  // Takes the oldest block that the train's worker sent, as try_receive does; Disconnected for
  // an id that is not registered.
  ReceiveStatus receive(int32_t id, ByteBlock& out) noexcept {
    std::lock_guard<SpinLock> guard(lock_);
    IdIndex::Slot* slot = index_.find(id);
    if (slot == nullptr) return ReceiveStatus::Disconnected;
    MessageReceiver& receiver = slot->entry->from_worker;
    const ReceiveStatus status = receiver.try_receive(out);
    slot->received = receiver.received_count();
    return status;
  }

  size_t size() noexcept;

  // Whether the lock is held at this moment; for the benchmark's probe.
  bool lock_held() const noexcept { return lock_.held(); }

  // Receivers of ended workers whose blocks are still being freed; for tests.
  size_t backlog_size() noexcept;

  // The fork handlers: the lock is taken before fork() and released in both processes after.
  static void lock_for_fork() noexcept;
  static void unlock_after_fork() noexcept;

 private:
  bool registered(int32_t id) noexcept;
  void park(MessageReceiver&& receiver) noexcept;
  void drop_backlog_slice() noexcept;

  static TrainRegistry* const instance_;

  SpinLock lock_;
  IdIndex index_;                             // guarded by lock_; owns the entries
  std::vector<MessageReceiver> backlog_;      // guarded by lock_; ended workers' blocks, to free
  std::atomic<bool> backlog_waiting_{false};  // backlog_ not empty; relaxed: a stale read delays
                                              // a slice by one call
};

}  // namespace drz
