#include "host/report/think_limit_lua.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <lua.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "host/report/clock.h"
#include "host/report/numbers.h"
#include "host/report/places_lua.h"

namespace drz {

namespace {

constexpr int kHookCount = 1000;                  // instructions between looks at the mark
constexpr int64_t kScanPause = 10 * 1000 * 1000;  // nanoseconds between the watchdog's scans
constexpr int64_t kGrace = 200 * 1000 * 1000;     // for the hook to report before the watchdog

struct Watchdog {
  int64_t limit = 0;  // nanoseconds
  ThinkLimitReport report = nullptr;
  std::mutex mutex;
  std::vector<ThinkWatch*> watches;  // guarded by mutex
};

// Made once and never destroyed: trains' threads may outlive every static destructor.
std::atomic<Watchdog*> watchdog{nullptr};

// The watch of the train this thread runs.
thread_local ThinkWatch* own_watch = nullptr;

// True for the one caller that gets to report the call.
bool claim(ThinkWatch* watch, uint64_t call) {
  uint64_t last = watch->reported.load(std::memory_order_relaxed);  // only itself
  while (last < call) {
    if (watch->reported.compare_exchange_weak(last, call, std::memory_order_relaxed)) return true;
  }
  return false;
}

// The train's thread, every kHookCount instructions that the interpreter runs.
void count_hook(lua_State* L, lua_Debug* /*ar*/) {
  ThinkWatch* watch = own_watch;
  if (watch == nullptr) return;
  const uint64_t marked = watch->marked.load(std::memory_order_relaxed);  // only itself
  if (marked == 0 || marked != watch->call.load(std::memory_order_relaxed) ||
      watch->reported.load(std::memory_order_relaxed) >= marked) {
    return;
  }
  lua_Debug where{};
  if (!find_script_line(L, 0, &where)) return;
  if (claim(watch, marked)) {
    watchdog.load(std::memory_order_relaxed)
        ->report(watch->owner, watch->tick.load(std::memory_order_relaxed), where.source,
                 where.currentline);
  }
}

void scan(Watchdog& dog, ThinkWatch* watch, int64_t now) {
  const uint64_t call = watch->call.load(std::memory_order_acquire);  // pairs: begin_call
  const uint64_t tick = watch->tick.load(std::memory_order_relaxed);  // published by `call`
  const int64_t started = watch->started.load(std::memory_order_acquire);
  if (started == 0 || watch->call.load(std::memory_order_acquire) != call) return;
  if (now - started < dog.limit) return;
  if (watch->marked.load(std::memory_order_relaxed) != call) {
    watch->marked_at = now;
    watch->marked.store(call, std::memory_order_relaxed);  // only itself
    return;
  }
  if (now - watch->marked_at >= kGrace && claim(watch, call)) {
    dog.report(watch->owner, tick, nullptr, 0);
  }
}

// A call begins, of the tick given: its number and then its start, published for the watchdog.
void begin_call(ThinkWatch* watch, uint64_t tick) {
  const uint64_t call = watch->call.load(std::memory_order_relaxed) + 1;  // own counter
  watch->started.store(0, std::memory_order_relaxed);
  watch->tick.store(tick, std::memory_order_relaxed);  // published by the store of `call`
  watch->call.store(call, std::memory_order_release);  // pairs: acquire in scan
  watch->started.store(monotonic_nanoseconds(),
                       std::memory_order_release);  // pairs: acquire in scan
}

void watchdog_main(Watchdog* dog) {
  for (;;) {
    timespec pause{0, kScanPause};
    nanosleep(&pause, nullptr);
    const int64_t now = monotonic_nanoseconds();
    std::lock_guard<std::mutex> guard(dog->mutex);
    for (ThinkWatch* watch : dog->watches) scan(*dog, watch, now);
  }
}

// jit.off(), when the library is there; protected, as looking it up may allocate.
int call_jit_off(lua_State* L) {
  lua_getfield(L, LUA_GLOBALSINDEX, "jit");
  if (!lua_istable(L, -1)) return 0;
  lua_getfield(L, -1, "off");
  if (lua_isfunction(L, -1)) lua_call(L, 0, 0);
  return 0;
}

}  // namespace

bool parse_think_limit(const char* text, double* seconds) {
  return parse_number(text, 0, false, 1e6, seconds);
}

bool start_think_limit(double seconds, ThinkLimitReport report) {
  auto* dog = new Watchdog;
  dog->limit = std::llround(seconds * static_cast<double>(kNanosecondsPerSecond));
  dog->report = report;
  watchdog.store(dog, std::memory_order_relaxed);  // before any train's thread starts
  try {
    std::thread(watchdog_main, dog).detach();
  } catch (...) {
    watchdog.store(nullptr, std::memory_order_relaxed);
    return false;  // `dog` stays, as a watch may have seen it
  }
  return true;
}

void watch_thinks(ThinkWatch* watch) {
  Watchdog* dog = watchdog.load(std::memory_order_relaxed);
  if (dog == nullptr) return;
  std::lock_guard<std::mutex> guard(dog->mutex);
  dog->watches.push_back(watch);
}

void hook_think_limit(lua_State* L, ThinkWatch* watch) {
  if (watchdog.load(std::memory_order_relaxed) == nullptr) return;
  own_watch = watch;
  lua_sethook(L, count_hook, LUA_MASKCOUNT, kHookCount);
}

void turn_compiler_off(lua_State* L) {
  if (lua_cpcall(L, call_jit_off, nullptr) != 0) lua_pop(L, 1);  // no memory: it stays on
}

const char* unknown_line_text(bool compiler_off) {
  return compiler_off ? "at a line the interpreter cannot tell (a C function)"
                      : "at a line the interpreter cannot tell (JIT-compiled code or a C "
                        "function; --no-jit gives the line)";
}

void think_begins(ThinkWatch* watch) {
  begin_call(watch, watch->tick.load(std::memory_order_relaxed) + 1);  // own counter
}

void top_level_begins(ThinkWatch* watch) { begin_call(watch, 0); }

void think_ended(ThinkWatch* watch) {
  watch->started.store(0, std::memory_order_release);
  const uint64_t call = watch->call.load(std::memory_order_relaxed);  // own counter
  if (watch->marked.load(std::memory_order_relaxed) == call && claim(watch, call)) {
    Watchdog* dog = watchdog.load(std::memory_order_relaxed);
    if (dog != nullptr) {
      dog->report(watch->owner, watch->tick.load(std::memory_order_relaxed), nullptr, 0);
    }
  }
}

}  // namespace drz
