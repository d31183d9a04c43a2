#include "trains/registry.h"

#include <new>
#include <utility>

namespace drz {

TrainRegistry* const TrainRegistry::instance_ = new TrainRegistry;

InitOutcome TrainRegistry::initialize(int32_t id, const char* source, size_t length,
                                      WorkerStarter start) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (entries_.count(id) != 0) return InitOutcome::AlreadyRegistered;

  std::unique_ptr<WorkerLaunch> launch;
  try {
    auto to_worker = make_channel();
    auto to_host = make_channel();
    if (!to_worker || !to_host) return InitOutcome::NoMemory;
    auto flag = std::make_shared<StopFlag>();
    launch.reset(new WorkerLaunch{flag, id, std::move(to_host->sender),
                                  std::move(to_worker->receiver), std::string(source, length)});
    entries_.emplace(id, TrainEntry{std::move(flag), std::move(to_worker->sender),
                                    std::move(to_host->receiver)});
  } catch (const std::bad_alloc&) {
    return InitOutcome::NoMemory;  // whatever was made is freed on the way out
  }

  if (!start(launch)) {
    entries_.erase(id);
    return InitOutcome::NoThread;  // `launch` frees the worker's share here
  }
  return InitOutcome::Started;
}

bool TrainRegistry::deinitialize(int32_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  TrainEntry& entry = it->second;
  entry.stop_flag->set();
  entry.stop_flag.reset();
  entry.to_worker.release();
  entry.from_worker.release();
  entries_.erase(it);
  return true;
}

size_t TrainRegistry::size() {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

}  // namespace drz
