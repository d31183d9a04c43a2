#include "trains/worker.h"

#include <pthread.h>

#include <new>
#include <utility>

namespace drz {

namespace {

struct ThreadStart {
  WorkerBody body;
  WorkerLaunch* launch;
};

extern "C" void* worker_thread_main(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  WorkerBody body = start->body;
  std::unique_ptr<WorkerLaunch> launch(start->launch);
  delete start;
  body(std::move(launch));
  return nullptr;
}

}  // namespace

bool start_worker_thread(std::unique_ptr<WorkerLaunch>& launch, WorkerBody body) noexcept {
  auto* start = new (std::nothrow) ThreadStart{body, launch.get()};
  if (start == nullptr) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete start;
    return false;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kWorkerStackSize);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, worker_thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return false;
  }
  (void)launch.release();  // the thread owns it now
  return true;
}

}  // namespace drz
