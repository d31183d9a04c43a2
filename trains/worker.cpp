#include "trains/worker.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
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
// How long a refill waits for the threads it started to be ready; they are at once, normally.
constexpr auto kArrivalLimit = std::chrono::seconds(1);
// The name of an idle thread, which tells it apart from the workers until it takes a launch.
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
};

// An idle thread's place in the pool, on its own stack.
struct IdleSlot {
  int name_file = -1;            // the thread's own comm file in /proc, open for the host to write
  ThreadStart* start = nullptr;  // guarded by the pool's mutex: the launch handed to it
  IdleSlot* next = nullptr;      // guarded by the pool's mutex
  std::condition_variable wake;
};

struct Pool {
  std::mutex mutex;
  std::condition_variable arrived;  // a started thread is waiting now
  IdleSlot* idle = nullptr;         // guarded by mutex: the threads waiting, last come first
  int starting = 0;                 // guarded by mutex: threads created, not waiting yet
  bool wanted = false;              // guarded by mutex: trains are being started
};

// Never destroyed: detached threads wait on it while static destructors run.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

int idle_count(const Pool& p) {
  int n = 0;
  for (const IdleSlot* slot = p.idle; slot != nullptr; slot = slot->next) ++n;
  return n;
}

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

// Tops the pool up and waits until the new threads are ready, so that none passes for a worker
// after this returns: until it has named itself, a new thread carries its creator's name.
void refill() noexcept {
  Pool& p = pool();
  try {
    std::unique_lock<std::mutex> lock(p.mutex);
    while (p.wanted && idle_count(p) + p.starting < kIdleWorkers) {
      ++p.starting;
      lock.unlock();
      const bool created = create_detached(idle_thread_main, nullptr);
      lock.lock();
      if (!created) {
        --p.starting;
        break;
      }
    }
    (void)p.arrived.wait_for(lock, kArrivalLimit, [&p] { return p.starting == 0; });
  } catch (...) {  // the lock failed: the pool stays as it is
  }
}

// Runs on the thread that took the launch, which bears the host thread's name already: replaces
// itself in the pool, takes on the host thread's affinity, then runs the worker.
void run_launch(ThreadStart* start) noexcept {
  refill();
  if (start->has_affinity) (void)sched_setaffinity(0, sizeof start->affinity, &start->affinity);
  WorkerBody body = start->body;
  std::unique_ptr<WorkerLaunch> launch(start->launch);
  delete start;
  body(std::move(launch));
}

extern "C" void* idle_thread_main(void*) {
  (void)prctl(PR_SET_NAME, kIdleName, 0, 0, 0);
  Pool& p = pool();
  IdleSlot slot;
  slot.name_file = open("/proc/thread-self/comm", O_WRONLY | O_CLOEXEC);
  ThreadStart* start = nullptr;
  try {
    std::unique_lock<std::mutex> lock(p.mutex);
    --p.starting;
    slot.next = p.idle;
    p.idle = &slot;
    p.arrived.notify_all();
    while (slot.start == nullptr && p.wanted) {
      if (slot.wake.wait_for(lock, kIdleLimit) == std::cv_status::timeout) break;
    }
    start = slot.start;
    if (start == nullptr) {  // still in the pool: leaves it
      for (IdleSlot** link = &p.idle; *link != nullptr; link = &(*link)->next) {
        if (*link == &slot) {
          *link = slot.next;
          break;
        }
      }
    }
  } catch (...) {  // the lock failed before the slot was in the pool
  }
  if (slot.name_file >= 0) close(slot.name_file);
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

// Gives the launch to an idle thread, which bears the host thread's name from here on; false
// when no thread is waiting. The thread cannot leave its wait before the lock is given back.
bool hand_to_idle_thread(ThreadStart* start) noexcept {
  Pool& p = pool();
  try {
    std::lock_guard<std::mutex> guard(p.mutex);
    p.wanted = true;
    IdleSlot* slot = p.idle;
    if (slot == nullptr) return false;
    p.idle = slot->next;
    slot->start = start;
    if (start->has_name && slot->name_file >= 0) {
      (void)!write(slot->name_file, start->name, std::strlen(start->name));
    }
    slot->wake.notify_one();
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
    std::lock_guard<std::mutex> guard(p.mutex);
    p.wanted = false;
    for (IdleSlot* slot = p.idle; slot != nullptr; slot = slot->next) slot->wake.notify_one();
  } catch (...) {  // the lock failed: idle threads end by their time limit
  }
}

}  // namespace drz
