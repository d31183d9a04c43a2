// drezinator-bench: the C++ baselines of the benchmark suite. Each command measures one thing
// and prints its result as "key value" lines; bench/run.lua runs them between the module's own
// measurements and compares.
//
//   rt-queue A B N            round trip of a pointer through two bare SPSC queues, ns
//   rt-channel A B N SIZE     round trip of a SIZE-byte block through two MessageChannels, ns
//   oneway-channel A B N SIZE allocate + write + send SIZE bytes, drained by the other
//                             thread, messages per second
//   calloc SIZE N             calloc + free of SIZE bytes, ns
//   pthread A N               pthread_create of a detached thread with the worker's stack, us
//                             (the threads wait until the last is made, as trains would)
//   nanosleep A MS N          lateness of nanosleep(MS ms) beyond MS, us (one line per sleep)
//   spin THREADS SECONDS      work units per second of THREADS threads doing bench_work
//   idle-rss N                resident KiB per idle thread with the worker's stack
//   registry-hold A B N       the longest hold of the train registry's lock, and the call's
//                             time, for InitializeTrain with an 8 MiB source and for
//                             DeinitializeTrain of a train with N messages waiting for the host,
//                             its worker still running or ended, and the longest gap between
//                             the probe's samples of the lock, us
//
// A and B are CPUs: the first thread is pinned to A, the second to B.
#include <pthread.h>
#include <readerwriterqueue/readerwriterqueue.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "messaging/channel.h"
#include "trains/registry.h"
#include "trains/worker.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<unsigned>(cpu), &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

int arg_int(char** argv, int i) { return std::atoi(argv[i]); }

// The same unit of work as the train scripts' CPU-bound Think, in C++: a dependent chain the
// compiler cannot fold.
volatile uint32_t work_sink;
void bench_work() {
  uint32_t x = 1;
  for (int i = 0; i < 200000; ++i) x = x * 1664525u + 1013904223u;
  work_sink = x;
}

int rt_queue(int a, int b, int n) {
  moodycamel::ReaderWriterQueue<void*> ping(64);
  moodycamel::ReaderWriterQueue<void*> pong(64);
  std::thread echo([&] {
    pin(b);
    void* p = nullptr;
    for (int i = 0; i < n + 1000; ++i) {
      while (!ping.try_dequeue(p)) {
      }
      pong.enqueue(p);
    }
  });
  pin(a);
  int token = 0;
  void* p = &token;
  for (int i = 0; i < 1000; ++i) {  // warm-up
    ping.enqueue(p);
    while (!pong.try_dequeue(p)) {
    }
  }
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    ping.enqueue(p);
    while (!pong.try_dequeue(p)) {
    }
  }
  double elapsed = seconds_since(start);
  echo.join();
  std::printf("ns %.1f\n", elapsed * 1e9 / n);
  return 0;
}

int rt_channel(int a, int b, int n, uint32_t size) {
  auto there = drz::make_channel();
  auto back = drz::make_channel();
  if (!there || !back) return 1;
  std::thread echo([&] {
    pin(b);
    drz::ByteBlock block;
    for (int i = 0; i < n + 1000; ++i) {
      while (there->receiver.try_receive(block) != drz::ReceiveStatus::Received) {
      }
      (void)back->sender.send(std::move(block));
    }
  });
  pin(a);
  drz::ByteBlock block = drz::ByteBlock::allocate(size);
  for (int i = 0; i < 1000; ++i) {
    (void)there->sender.send(std::move(block));
    while (back->receiver.try_receive(block) != drz::ReceiveStatus::Received) {
    }
  }
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    (void)there->sender.send(std::move(block));
    while (back->receiver.try_receive(block) != drz::ReceiveStatus::Received) {
    }
  }
  double elapsed = seconds_since(start);
  echo.join();
  std::printf("ns %.1f\n", elapsed * 1e9 / n);
  return 0;
}

int oneway_channel(int a, int b, int n, uint32_t size) {
  auto channel = drz::make_channel();
  if (!channel) return 1;
  std::vector<uint8_t> payload(size, 0x5a);
  std::atomic<bool> go{false};
  double elapsed = 0;
  std::thread drain([&] {
    pin(b);
    drz::ByteBlock block;
    int got = 0;
    go.store(true, std::memory_order_release);
    while (got < n) {
      if (channel->receiver.try_receive(block) == drz::ReceiveStatus::Received) {
        block = drz::ByteBlock();
        ++got;
      }
    }
  });
  pin(a);
  while (!go.load(std::memory_order_acquire)) {
  }
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    drz::ByteBlock block = drz::ByteBlock::allocate(size);
    std::memcpy(block.data(), payload.data(), size);
    (void)channel->sender.send(std::move(block));
  }
  drain.join();
  elapsed = seconds_since(start);
  std::printf("rate %.0f\n", n / elapsed);
  return 0;
}

void* volatile pointer_sink;

int calloc_free(uint32_t size, int n) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    void* p = std::calloc(size, 1);
    pointer_sink = p;  // keeps the pair from being folded away
    std::free(pointer_sink);
  }
  std::printf("ns %.1f\n", seconds_since(start) * 1e9 / n);
  return 0;
}

std::atomic<bool> idle_stop{false};

// A thread that waits, as an idle train's worker does between ticks, until told to end.
extern "C" void* idle_thread(void*) {
  while (!idle_stop.load(std::memory_order_relaxed)) usleep(100000);
  return nullptr;
}

// The stack a train's thread gets, as the module works it out.
size_t train_stack() {
  pthread_attr_t attr;
  size_t thread_default = 8u << 20;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &thread_default);
    pthread_attr_destroy(&attr);
  }
  return drz::worker_stack_size(thread_default, drz::stack_limit_unlimited());
}

// What InitializeTrain's own work is measured against: the creation of a worker's thread alone,
// detached and with the worker's stack. The threads stay until the end, as the trains of the
// module's benchmark do, so each creation maps a new stack (an ended thread's would be reused).
int pthread_starts(int a, int n) {
  pin(a);
  for (int i = 0; i < n; ++i) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, train_stack());
    pthread_t thread;
    auto start = Clock::now();
    int rc = pthread_create(&thread, &attr, idle_thread, nullptr);
    double elapsed = seconds_since(start);
    pthread_attr_destroy(&attr);
    if (rc != 0) return 1;
    std::printf("us %.2f\n", elapsed * 1e6);
    usleep(2000);  // the module's benchmark spaces its starts the same way
  }
  return 0;  // the threads end with the process
}

int nanosleep_lateness(int a, int ms, int n) {
  pin(a);
  timespec span{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
  auto last = Clock::now();
  for (int i = 0; i < n; ++i) {
    timespec rest = span;
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
    auto now = Clock::now();
    std::printf("us %.2f\n", std::chrono::duration<double>(now - last).count() * 1e6 - ms * 1e3);
    last = now;
  }
  return 0;
}

int spin(int threads, double seconds) {
  std::atomic<bool> stop{false};
  std::vector<long> done(static_cast<size_t>(threads), 0);
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      long units = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        bench_work();
        ++units;
      }
      done[static_cast<size_t>(t)] = units;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true, std::memory_order_relaxed);
  for (auto& thread : pool) thread.join();
  double elapsed = seconds_since(start);
  long total = 0;
  for (long units : done) total += units;
  std::printf("rate %.1f\n", static_cast<double>(total) / elapsed);
  return 0;
}

long resident_kib() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long size = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int idle_rss(int n) {
  long before = resident_kib();
  std::vector<pthread_t> threads;
  for (int i = 0; i < n; ++i) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, train_stack());
    pthread_t thread;
    if (pthread_create(&thread, &attr, idle_thread, nullptr) == 0) threads.push_back(thread);
    pthread_attr_destroy(&attr);
  }
  usleep(500000);
  long after = resident_kib();
  idle_stop.store(true, std::memory_order_relaxed);
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  std::printf("kib %.2f\n", static_cast<double>(after - before) / static_cast<double>(n));
  return 0;
}

}  // namespace

// A stand-in worker for the registry's figures: sends `backlog_size` blocks of 200 bytes to the
// host, then either ends at once or waits for its stop flag, as a ticking train would.
std::atomic<int> backlog_size{0};
std::atomic<bool> backlog_ends_early{false};
std::atomic<int> backlog_sent{0};

void backlog_worker(std::unique_ptr<drz::WorkerLaunch> launch) {
  const int n = backlog_size.load();
  for (int i = 0; i < n; ++i) {
    if (!launch->to_host.send(drz::ByteBlock::allocate(200))) break;
  }
  if (backlog_ends_early.load()) launch->to_host.release();
  backlog_sent.store(n);
  while (!launch->stop_flag->is_set()) {
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

bool start_backlog_worker(std::unique_ptr<drz::WorkerLaunch>& launch) {
  return drz::start_worker_thread(launch, backlog_worker);
}

// What a probe thread saw of the lock while `f` ran, watching its word without taking it: the
// longest span from the last sample that found it free to the next that found it free again,
// over every span in which it was held (a hold, to within one sample's gap), and the longest gap
// between two samples (the probe's resolution: its loss of its CPU and the kernel's work on its
// behalf). A probe that lost its CPU while the lock was free shows in the gap, not in the hold.
struct LockWatch {
  double longest_hold_us = 0;
  double longest_gap_us = 0;
};

template <class F>
LockWatch watch_lock(const drz::TrainRegistry& registry, int probe_cpu, F&& f) {
  std::atomic<bool> done{false};
  std::atomic<bool> probing{false};
  LockWatch watch;
  std::thread probe([&] {
    pin(probe_cpu);
    auto last_free = Clock::now();
    auto previous = last_free;
    bool was_held = false;
    probing.store(true);
    while (!done.load(std::memory_order_relaxed)) {
      const bool held = registry.lock_held();
      const auto now = Clock::now();
      const auto us = [](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count();
      };
      watch.longest_gap_us = std::max(watch.longest_gap_us, us(now - previous));
      previous = now;
      if (held) {
        was_held = true;
        continue;
      }
      if (was_held) watch.longest_hold_us = std::max(watch.longest_hold_us, us(now - last_free));
      was_held = false;
      last_free = now;
    }
  });
  while (!probing.load()) {
  }
  f();
  done.store(true);
  probe.join();
  return watch;
}

int registry_hold(int a, int b, int n) {
  pin(a);
  static drz::TrainRegistry registry;  // outlives the stand-in workers
  const std::string source(8 << 20, '-');
  double init_call = 0;
  const LockWatch init = watch_lock(registry, b, [&] {
    const auto start = Clock::now();
    (void)registry.initialize(1, source.data(), source.size(), start_backlog_worker);
    init_call = seconds_since(start) * 1e6;
  });
  registry.deinitialize(1);
  std::printf("init_hold %.1f\ninit_call %.1f\nprobe_gap %.1f\n", init.longest_hold_us, init_call,
              init.longest_gap_us);
  backlog_size.store(n);
  for (const bool ends_early : {false, true}) {
    backlog_ends_early.store(ends_early);
    backlog_sent.store(-1);
    if (registry.initialize(2, "", 0, start_backlog_worker) != drz::InitOutcome::Started) return 1;
    while (backlog_sent.load() != n) {
      timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
    }
    double call = 0;
    const LockWatch deinit = watch_lock(registry, b, [&] {
      const auto start = Clock::now();
      registry.deinitialize(2);
      call = seconds_since(start) * 1e6;
    });
    const char* which = ends_early ? "ended" : "running";
    std::printf("deinit_%s_hold %.1f\ndeinit_%s_call %.1f\n", which, deinit.longest_hold_us,
                which, call);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: drezinator-bench COMMAND ARGS (see bench/native.cpp)\n");
    return 2;
  }
  const std::string command = argv[1];
  if (command == "rt-queue" && argc == 5) {
    return rt_queue(arg_int(argv, 2), arg_int(argv, 3), arg_int(argv, 4));
  }
  if (command == "rt-channel" && argc == 6) {
    return rt_channel(arg_int(argv, 2), arg_int(argv, 3), arg_int(argv, 4),
                      static_cast<uint32_t>(arg_int(argv, 5)));
  }
  if (command == "oneway-channel" && argc == 6) {
    return oneway_channel(arg_int(argv, 2), arg_int(argv, 3), arg_int(argv, 4),
                          static_cast<uint32_t>(arg_int(argv, 5)));
  }
  if (command == "calloc" && argc == 4) {
    return calloc_free(static_cast<uint32_t>(arg_int(argv, 2)), arg_int(argv, 3));
  }
  if (command == "pthread" && argc == 4) return pthread_starts(arg_int(argv, 2), arg_int(argv, 3));
  if (command == "nanosleep" && argc == 5) {
    return nanosleep_lateness(arg_int(argv, 2), arg_int(argv, 3), arg_int(argv, 4));
  }
  if (command == "spin" && argc == 4) return spin(arg_int(argv, 2), std::atof(argv[3]));
  if (command == "idle-rss" && argc == 3) return idle_rss(arg_int(argv, 2));
  if (command == "registry-hold" && argc == 5) {
    return registry_hold(arg_int(argv, 2), arg_int(argv, 3), arg_int(argv, 4));
  }
  std::fprintf(stderr, "drezinator-bench: unknown command or wrong arguments: %s\n", argv[1]);
  return 2;
}
