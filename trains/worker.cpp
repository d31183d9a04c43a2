#include "trains/worker.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

namespace drz {

namespace {

// Threads kept waiting for a launch, so that InitializeTrain hands its train to a thread that
// exists instead of paying for a thread's creation on the host's thread. A thread that takes a
// launch starts the replacements before it runs its worker.
constexpr int kIdleWorkers = 4;
// An idle thread ends after this long without a launch, and at once when no train is registered,
// so that idle threads never outlive the trains by long.
constexpr auto kIdleLimit = std::chrono::seconds(10);
// The name of an idle thread, which tells it apart from the workers.
constexpr char kIdleName[] = "drz-idle";

// A launch on its way to its thread, with what the thread takes over from the host's thread at
// the time of InitializeTrain: the CPU affinity and the name a new thread inherits.
struct ThreadStart {
  WorkerBody body;
  WorkerLaunch* launch;
  cpu_set_t affinity;
  bool has_affinity;
  char name[16];
  bool has_name;
  ThreadStart* next;
};

struct Pool {
  std::mutex mutex;
  std::condition_variable wake;
  ThreadStart* first = nullptr;  // guarded by mutex: launches handed over, not taken yet
  ThreadStart* last = nullptr;   // guarded by mutex
  int queued = 0;                // guarded by mutex: length of the list
  int idle = 0;                  // guarded by mutex: threads waiting for a launch
  int starting = 0;              // guarded by mutex: threads created, not waiting yet
  bool wanted = false;           // guarded by mutex: a train is registered
};

// Never destroyed: detached threads wait on it while static destructors run.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

void set_name(const char* name) { (void)prctl(PR_SET_NAME, name, 0, 0, 0); }

bool create_detached(void* (*main)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kWorkerStackSize);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, main, arg);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

extern "C" void* idle_thread_main(void*);

// Tops the pool up. The caller bears the idle name meanwhile, so that the threads it creates
// carry it from their first instant.
void refill() noexcept {
  Pool& p = pool();
  try {
    std::unique_lock<std::mutex> lock(p.mutex);
    while (p.wanted && p.idle - p.queued + p.starting < kIdleWorkers) {
      ++p.starting;
      lock.unlock();
      const bool created = create_detached(idle_thread_main, nullptr);
      lock.lock();
      if (!created) {
        --p.starting;
        break;
      }
    }
  } catch (...) {  // the lock failed: the pool stays as it is
  }
}

// Runs on the thread that took the launch: replaces itself in the pool, takes on the host
// thread's affinity and name, then runs the worker.
void run_launch(ThreadStart* start) noexcept {
  set_name(kIdleName);
  refill();
  if (start->has_affinity) (void)sched_setaffinity(0, sizeof start->affinity, &start->affinity);
  if (start->has_name) set_name(start->name);
  WorkerBody body = start->body;
  std::unique_ptr<WorkerLaunch> launch(start->launch);
  delete start;
  body(std::move(launch));
}

extern "C" void* idle_thread_main(void*) {
  Pool& p = pool();
  ThreadStart* start = nullptr;
  try {
    std::unique_lock<std::mutex> lock(p.mutex);
    --p.starting;
    ++p.idle;
    while (true) {
      if (p.first != nullptr) {
        start = p.first;
        p.first = start->next;
        if (p.first == nullptr) p.last = nullptr;
        --p.queued;
        break;
      }
      if (!p.wanted) break;
      if (p.wake.wait_for(lock, kIdleLimit) == std::cv_status::timeout && p.first == nullptr) {
        break;
      }
    }
    --p.idle;
  } catch (...) {  // the lock failed; a launch is only ever queued for a thread that waits
  }
  if (start == nullptr) return nullptr;
  // Woken on the CPU of the host's thread, this thread may have taken it from the host in the
  // middle of InitializeTrain; it lets the host finish first.
  sched_yield();
  run_launch(start);
  return nullptr;
}

extern "C" void* worker_thread_main(void* arg) {
  run_launch(static_cast<ThreadStart*>(arg));
  return nullptr;
}

// Queues the launch for an idle thread; false when none is waiting for it.
bool hand_to_idle_thread(ThreadStart* start) noexcept {
  Pool& p = pool();
  try {
    {
      std::lock_guard<std::mutex> guard(p.mutex);
      p.wanted = true;
      if (p.idle <= p.queued) return false;
      if (p.last != nullptr) {
        p.last->next = start;
      } else {
        p.first = start;
      }
      p.last = start;
      ++p.queued;
    }
    p.wake.notify_one();
    return true;
  } catch (...) {  // the lock failed: the caller creates a thread
    return false;
  }
}

}  // namespace

bool start_worker_thread(std::unique_ptr<WorkerLaunch>& launch, WorkerBody body) noexcept {
  auto* start = new (std::nothrow) ThreadStart{};
  if (start == nullptr) return false;
  start->body = body;
  start->launch = launch.get();
  start->has_affinity = sched_getaffinity(0, sizeof start->affinity, &start->affinity) == 0;
  start->has_name = prctl(PR_GET_NAME, start->name, 0, 0, 0) == 0;
  start->name[sizeof start->name - 1] = '\0';
  if (!hand_to_idle_thread(start) && !create_detached(worker_thread_main, start)) {
    delete start;
    return false;
  }
  (void)launch.release();  // the thread owns it now
  return true;
}

void release_idle_workers() noexcept {
  Pool& p = pool();
  try {
    {
      std::lock_guard<std::mutex> guard(p.mutex);
      p.wanted = false;
    }
    p.wake.notify_all();
  } catch (...) {  // the lock failed: idle threads end by their time limit
  }
}

}  // namespace drz
