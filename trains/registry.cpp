#include "trains/registry.h"

#include <pthread.h>

#include <new>
#include <string>
#include <utility>

namespace drz {

namespace {

TrainRegistry* make_registry() {
  auto* registry = new TrainRegistry;
  // Without the handlers (no memory for them) a fork while another thread holds the lock could
  // leave it held in the child; only a server calling in from two threads could do that. This
  // initialiser has the default priority and so runs after every constructor given one (the
  // block cache's handlers at 101, the sent counters' at 102), and fork(), which runs prepare
  // handlers last registered first, takes this lock first. No other lock of the library is
  // taken under it: channels are made and freed, and blocks freed, outside it.
  (void)pthread_atfork(TrainRegistry::lock_for_fork, TrainRegistry::unlock_after_fork,
                       TrainRegistry::unlock_after_fork);
  return registry;
}

}  // namespace

TrainRegistry* const TrainRegistry::instance_ = make_registry();

void TrainRegistry::lock_for_fork() noexcept { instance_->lock_.lock(); }

void TrainRegistry::unlock_after_fork() noexcept { instance_->lock_.unlock(); }

namespace {

// The worker's launch and the host's entry of a new train, made outside the lock; false when
// memory runs out, with whatever was made freed.
bool make_train(int32_t id, const char* source, size_t length, std::unique_ptr<TrainEntry>& entry,
                std::unique_ptr<WorkerLaunch>& launch) noexcept {
  try {
    auto to_worker = make_channel();
    auto to_host = make_channel();
    if (!to_worker || !to_host) return false;
    auto flag = std::make_shared<StopFlag>();
    launch.reset(new WorkerLaunch{flag, id, std::move(to_host->sender),
                                  std::move(to_worker->receiver), std::string(source, length)});
    entry.reset(new TrainEntry{std::move(flag), std::move(to_worker->sender),
                               std::move(to_host->receiver)});
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

bool TrainRegistry::registered(int32_t id) noexcept {
  std::lock_guard<SpinLock> guard(lock_);
  return index_.find(id) != nullptr;
}

InitOutcome TrainRegistry::initialize(int32_t id, const char* source, size_t length,
                                      WorkerStarter start) {
  pay_backlog();
  if (registered(id)) return InitOutcome::AlreadyRegistered;
  std::unique_ptr<TrainEntry> entry;
  std::unique_ptr<WorkerLaunch> launch;
  if (!make_train(id, source, length, entry, launch)) return InitOutcome::NoMemory;
  TrainEntry* const placed = entry.get();
  {
    std::lock_guard<SpinLock> guard(lock_);
    // Registered meanwhile by another thread: what was made is freed after the lock, as below.
    if (index_.find(id) != nullptr) return InitOutcome::AlreadyRegistered;
    try {
      index_.insert(id, entry);
    } catch (const std::bad_alloc&) {
      return InitOutcome::NoMemory;
    }
  }
  if (!start(launch)) {
    std::unique_ptr<TrainEntry> undone;
    {
      std::lock_guard<SpinLock> guard(lock_);
      IdIndex::Slot* slot = index_.find(id);
      if (slot != nullptr && slot->entry == placed) undone = index_.erase(id);
    }
    return InitOutcome::NoThread;  // the entry and the worker's share are freed here
  }
  return InitOutcome::Started;
}

std::unique_ptr<TrainEntry> TrainRegistry::remove(int32_t id) noexcept {
  std::lock_guard<SpinLock> guard(lock_);
  return index_.erase(id);
}

void TrainRegistry::retire(std::unique_ptr<TrainEntry> entry) noexcept {
  entry->stop_flag->set();
  entry->stop_flag.reset();
  entry->to_worker.release();
  if (entry->from_worker.leave_to_sender()) return;
  // The worker has ended: what it left waiting is freed here, a slice at a time.
  if (!entry->from_worker.drop(kBacklogSlice)) park(std::move(entry->from_worker));
}

bool TrainRegistry::deinitialize(int32_t id) noexcept {
  pay_backlog();
  std::unique_ptr<TrainEntry> entry = remove(id);
  if (entry == nullptr) return false;
  retire(std::move(entry));
  return true;
}

void TrainRegistry::park(MessageReceiver&& receiver) noexcept {
  {
    std::lock_guard<SpinLock> guard(lock_);
    try {
      backlog_.push_back(std::move(receiver));
      backlog_waiting_.store(true, std::memory_order_relaxed);
      return;
    } catch (const std::bad_alloc&) {  // `receiver` is as it was
    }
  }
  receiver.release();  // no room to keep it: freed whole, here
}

void TrainRegistry::drop_backlog_slice() noexcept {
  MessageReceiver receiver;
  {
    std::lock_guard<SpinLock> guard(lock_);
    if (backlog_.empty()) return;
    receiver = std::move(backlog_.back());
    backlog_.pop_back();
    backlog_waiting_.store(!backlog_.empty(), std::memory_order_relaxed);
  }
  if (!receiver.drop(kBacklogSlice)) park(std::move(receiver));
}  // an emptied receiver is released here

size_t TrainRegistry::size() noexcept {
  std::lock_guard<SpinLock> guard(lock_);
  return index_.size();
}

size_t TrainRegistry::backlog_size() noexcept {
  std::lock_guard<SpinLock> guard(lock_);
  return backlog_.size();
}

}  // namespace drz
