#include "trains/registry.h"

#include <pthread.h>

#include <new>
#include <utility>

namespace drz {

namespace {

TrainRegistry* make_registry() {
  auto* registry = new TrainRegistry;
  // Without the handlers (no memory for them) a fork while another thread holds the lock could
  // leave it held in the child; only a server calling in from two threads could do that. This
  // initialiser has the default priority and so runs after every constructor given one (the
  // block cache's handlers at 101, the sent counters' at 102), and fork(), which runs prepare
  // handlers last registered first, takes this lock first: channels are made and blocks freed
  // under it.
  (void)pthread_atfork(TrainRegistry::lock_for_fork, TrainRegistry::unlock_after_fork,
                       TrainRegistry::unlock_after_fork);
  return registry;
}

}  // namespace

TrainRegistry* const TrainRegistry::instance_ = make_registry();

void TrainRegistry::lock_for_fork() noexcept { instance_->lock_.lock(); }

void TrainRegistry::unlock_after_fork() noexcept { instance_->lock_.unlock(); }

InitOutcome TrainRegistry::initialize(int32_t id, const char* source, size_t length,
                                      WorkerStarter start) {
  std::lock_guard<SpinLock> guard(lock_);
  if (index_.find(id) != nullptr) return InitOutcome::AlreadyRegistered;

  std::unique_ptr<WorkerLaunch> launch;
  try {
    auto to_worker = make_channel();
    auto to_host = make_channel();
    if (!to_worker || !to_host) return InitOutcome::NoMemory;
    auto flag = std::make_shared<StopFlag>();
    launch.reset(new WorkerLaunch{flag, id, std::move(to_host->sender),
                                  std::move(to_worker->receiver), std::string(source, length)});
    auto placed = entries_.emplace(id, TrainEntry{std::move(flag), std::move(to_worker->sender),
                                                  std::move(to_host->receiver)});
    try {
      TrainEntry& entry = placed.first->second;
      index_.insert(id, &entry, entry.from_worker.sent_counter());
    } catch (const std::bad_alloc&) {
      entries_.erase(placed.first);
      throw;
    }
  } catch (const std::bad_alloc&) {
    return InitOutcome::NoMemory;  // whatever was made is freed on the way out
  }

  if (!start(launch)) {
    index_.erase(id);
    entries_.erase(id);
    return InitOutcome::NoThread;  // `launch` frees the worker's share here
  }
  return InitOutcome::Started;
}

bool TrainRegistry::deinitialize(int32_t id) {
  std::lock_guard<SpinLock> guard(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  index_.erase(id);  // before the ends go, since its slot points at a counter of the channel
  TrainEntry& entry = it->second;
  entry.stop_flag->set();
  entry.stop_flag.reset();
  entry.to_worker.release();
  entry.from_worker.release();
  entries_.erase(it);
  return true;
}

size_t TrainRegistry::size() {
  std::lock_guard<SpinLock> guard(lock_);
  return entries_.size();
}

}  // namespace drz
