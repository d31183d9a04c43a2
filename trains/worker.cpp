#include "trains/worker.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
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

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kLeastStack = 1 * kMiB;
constexpr size_t kLeast64BitStack = 16 * kMiB;
constexpr size_t kDefaultSystemStack = 8 * kMiB;  // a soft RLIMIT_STACK of 8192 KiB

}  // namespace

size_t worker_stack_size(size_t thread_default, bool limit_unlimited) noexcept {
  const size_t least = sizeof(void*) == 4 ? kLeastStack : kLeast64BitStack;
  // The C library's fallback for an unlimited limit is smaller than the default limit's stack,
  // while the server's own thread may then grow without bound.
  if (limit_unlimited) thread_default = std::max(thread_default, kDefaultSystemStack);
  return std::max(thread_default, least);
}

bool stack_limit_unlimited() noexcept {
  rlimit limit;
  return getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
}

bool start_worker_thread(std::unique_ptr<WorkerLaunch>& launch, WorkerBody body) noexcept {
  auto* start = new (std::nothrow) ThreadStart{body, launch.get()};
  if (start == nullptr) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete start;
    return false;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A fresh attribute object holds the C library's default stack size.
  size_t thread_default = kDefaultSystemStack;
  if (pthread_attr_getstacksize(&attr, &thread_default) != 0) thread_default = kDefaultSystemStack;
  pthread_attr_setstacksize(&attr, worker_stack_size(thread_default, stack_limit_unlimited()));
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
