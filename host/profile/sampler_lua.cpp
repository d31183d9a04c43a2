#include "host/profile/sampler_lua.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <lua.hpp>
#include <mutex>
#include <new>
#include <string>

#include "host/report/clock.h"

extern "C" {
#include <luajit.h>  // for luaJIT_profile_callback; lua.hpp has made its Lua headers C already
}

namespace drz {

namespace {

constexpr const char kProfileMode[] = "l";        // lines, in compiled code too
constexpr long kSamplePeriod = 100 * 1000;        // nanoseconds of the train's CPU time; the
                                                  // kernel looks at CPU timers once a tick
constexpr int64_t kTurnCpu = 50 * 1000 * 1000;    // nanoseconds of Think a turn lasts at least,
constexpr int64_t kTurnWall = 500 * 1000 * 1000;  // or of wall time, when another train waits
constexpr int64_t kStale = 1000 * 1000 * 1000;    // a waiting train not seen for that long is
                                                  // passed over
constexpr int kMostFrames = 100;                  // innermost frames kept of a deeper stack

using ProfileStart = void (*)(lua_State*, const char*, luaJIT_profile_callback, void*);
using ProfileStop = void (*)(lua_State*);

}  // namespace

struct ProfiledTrain {
  int32_t id = 0;
  size_t order = 0;
  lua_State* state = nullptr;
  const SourceMap* sources = nullptr;  // names the lines of the worker's chunk
  // The train's thread only.
  bool holding = false;
  bool has_timer = false;
  timer_t timer{};             // of the thread's CPU time, signalling the thread
  int64_t tick_cpu_start = 0;  // the thread's CPU time at Think's start
  int64_t turn_start = 0;      // monotonic, as the profiler was taken
  int64_t turn_cpu = 0;        // Think's CPU time since
  // Guarded by the profiler's mutex.
  int64_t waiting_since = 0;  // monotonic; 0 when not waiting
  int64_t last_seen = 0;      // monotonic, at the last tick's start
  bool ended = false;
  // Guarded by mutex.
  std::mutex mutex;
  StackProfile stacks;
  int64_t sampled_nanoseconds = 0;
  uint64_t sampled_ticks = 0;
  uint64_t ticks = 0;
};

namespace {

struct Profiler {
  ProfileStart start = nullptr;
  ProfileStop stop = nullptr;
  std::mutex mutex;
  std::vector<ProfiledTrain*> trains;  // guarded by mutex, in the order they started
  ProfiledTrain* holder = nullptr;     // guarded by mutex
  bool closed = false;                 // guarded by mutex
};

// Made once, before any train's thread starts, and never destroyed: those threads may outlive
// the program's end.
Profiler* profiler = nullptr;

// Set once the profiles are taken: samples after that are dropped. Publishes only itself.
std::atomic<bool> sampling_closed{false};

void do_nothing(int /*signal*/) {}

// LuaJIT's SIGPROF handler, which it installs as it starts and which the signal reaches through
// ours; null until a turn has begun. Publishes only itself: the handler is the library's code.
std::atomic<void (*)(int)> library_handler{nullptr};

// This thread's Think calls, counted as each begins, the one during which the last SIGPROF came,
// and whether a Think is being begun; written by the thread and by the handler that interrupts
// it.
thread_local volatile sig_atomic_t think_number = 0;
thread_local volatile sig_atomic_t signalled_in = -1;
thread_local volatile sig_atomic_t beginning = 0;

// Notes the Think call of the signal, then passes it on to LuaJIT, which asks its state for a
// sample at the next line; drops a signal that comes as a Think begins, before its first line.
void on_profile_signal(int signal) {
  if (beginning != 0) return;
  signalled_in = think_number;
  void (*handler)(int) = library_handler.load(std::memory_order_relaxed);
  if (handler != nullptr) handler(signal);
}

sigset_t profile_signal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPROF);
  return signals;
}

void set_profile_signal(int how) {
  const sigset_t signals = profile_signal();
  pthread_sigmask(how, &signals, nullptr);
}

// Takes a SIGPROF that is waiting, without its handler: the train's timer ran out while the
// thread was outside Think, between ticks.
void drop_waiting_signal() {
  const sigset_t signals = profile_signal();
  timespec none{0, 0};
  while (sigtimedwait(&signals, nullptr, &none) == SIGPROF) {
  }
}

// LuaJIT's start has set its timer of the process's CPU time and its handler: the timer is
// stopped, as the train's own timer takes its place, and our handler goes in front of its.
void take_over_signal() {
  itimerval none{};
  setitimer(ITIMER_PROF, &none, nullptr);
  struct sigaction installed {};
  sigaction(SIGPROF, nullptr, &installed);
  if ((installed.sa_flags & SA_SIGINFO) != 0 || installed.sa_handler == on_profile_signal ||
      installed.sa_handler == SIG_DFL || installed.sa_handler == SIG_IGN) {
    return;
  }
  library_handler.store(installed.sa_handler, std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_handler = on_profile_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPROF, &action, nullptr);
}

// Starts or stops the train's timer, which runs only while its thread does.
void set_train_timer(ProfiledTrain* train, bool running) {
  itimerspec period{};
  if (running) period.it_value.tv_nsec = period.it_interval.tv_nsec = kSamplePeriod;
  timer_settime(train->timer, 0, &period, nullptr);
}

// The train's thread: a timer of its CPU time that signals SIGPROF to it.
bool make_train_timer(ProfiledTrain* train) {
  if (train->has_timer) return true;
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGPROF;
  event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));  // glibc names no field for it
  train->has_timer = timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &train->timer) == 0;
  return train->has_timer;
}

// The frame of a function at a level, as folded stacks name it; `think` for the function that
// the worker's tick called.
std::string frame_name(const lua_Debug& ar, const SourceMap& sources, bool think) {
  if (ar.what[0] == 'C') return ar.name != nullptr ? std::string("[C] ") + ar.name : "[C]";
  std::string name;
  if (ar.name != nullptr) {
    name = ar.name;
  } else if (think) {
    name = "Think";
  } else if (ar.what[0] == 'm') {
    name = "main chunk";
  } else {
    name = "function <" + chunk_place(sources, ar.source, ar.linedefined) + ">";
  }
  const int line = ar.currentline > 0 ? ar.currentline : ar.linedefined;
  return name + " (" + chunk_place(sources, ar.source, line) + ")";
}

// Records one sample of the holder, on its thread, in the state (or coroutine) that runs.
void record_sample(ProfiledTrain* train, lua_State* L, int vmstate) {
  lua_Debug levels[kMostFrames];
  int count = 0;
  while (count < kMostFrames && lua_getstack(L, count, &levels[count]) != 0) {
    lua_getinfo(L, "Snl", &levels[count]);
    ++count;
  }
  lua_Debug beyond{};
  const bool deeper = count == kMostFrames && lua_getstack(L, count, &beyond) != 0;
  // The outermost frame of a Think call is the worker's tick, a C function: left out.
  int outermost = count - 1;
  const bool from_tick = !deeper && outermost > 0 && levels[outermost].what[0] == 'C';
  if (from_tick) --outermost;
  std::string stack = deeper ? "[deeper frames]" : "";
  for (int level = outermost; level >= 0; --level) {
    if (!stack.empty()) stack += ';';
    stack += folded_frame_name(
        frame_name(levels[level], *train->sources, from_tick && level == outermost));
  }
  if (vmstate == 'C') stack += ";[C code]";
  if (vmstate == 'G') stack += ";[garbage collector]";
  // The line the sample is told at: the innermost Lua function's.
  std::string place = "?", function = "?";
  for (int level = 0; level <= outermost; ++level) {
    const lua_Debug& ar = levels[level];
    if (ar.what[0] == 'C') continue;
    const int line = ar.currentline > 0 ? ar.currentline : ar.linedefined;
    place = chunk_place(*train->sources, ar.source, line);
    const std::string name = frame_name(ar, *train->sources, from_tick && level == outermost);
    function = name.substr(0, name.rfind(" ("));
    break;
  }
  std::lock_guard<std::mutex> guard(train->mutex);
  train->stacks.add(stack, place, function);
}

// LuaJIT's callback, on the holder's thread at the next line after a signal.
void on_sample(void* data, lua_State* L, int /*samples*/, int vmstate) {
  // A signal in the last instructions of a Think, after its last line, is called back for only
  // as the next Think begins, where its place is lost. Time in the trace compiler is left out:
  // much of it is the compiling anew that the start and stop of the profiler cause, which a
  // server does not do.
  if (signalled_in != think_number || vmstate == 'J') return;
  if (sampling_closed.load(std::memory_order_relaxed)) return;
  try {
    record_sample(static_cast<ProfiledTrain*>(data), L, vmstate);
  } catch (...) {  // no memory for the sample
  }
}

// Whether no other train has waited longer, among those still ticking.
bool first_in_line(const Profiler& p, const ProfiledTrain* train, int64_t now) {
  for (const ProfiledTrain* other : p.trains) {
    if (other == train || other->ended || other->waiting_since == 0) continue;
    if (now - other->last_seen >= kStale) continue;
    if (train->waiting_since == 0 || other->waiting_since < train->waiting_since) return false;
  }
  return true;
}

// Whether another train waits, among those still ticking.
bool another_waits(const Profiler& p, const ProfiledTrain* train, int64_t now) {
  for (const ProfiledTrain* other : p.trains) {
    if (other != train && !other->ended && other->waiting_since != 0 &&
        now - other->last_seen < kStale) {
      return true;
    }
  }
  return false;
}

// The train's thread: takes the profiler if it is this train's turn.
bool take_turn(ProfiledTrain* train) {
  Profiler& p = *profiler;
  const int64_t now = monotonic_nanoseconds();
  {
    std::lock_guard<std::mutex> guard(p.mutex);
    train->last_seen = now;
    if (p.closed) return false;
    if (p.holder != nullptr || !first_in_line(p, train, now)) {
      if (train->waiting_since == 0) train->waiting_since = now;
      return false;
    }
    p.holder = train;
    train->waiting_since = 0;
  }
  if (!make_train_timer(train)) {
    std::lock_guard<std::mutex> guard(p.mutex);
    p.holder = nullptr;
    return false;
  }
  p.start(train->state, kProfileMode, on_sample, train);
  take_over_signal();
  set_train_timer(train, true);
  train->holding = true;
  train->turn_start = now;
  train->turn_cpu = 0;
  return true;
}

// The train's thread, its Think over: gives the profiler back when another train waits and the
// turn has lasted, or when the profiles are taken.
void end_turn_if_due(ProfiledTrain* train) {
  Profiler& p = *profiler;
  const int64_t now = monotonic_nanoseconds();
  {
    std::lock_guard<std::mutex> guard(p.mutex);
    const bool lasted = train->turn_cpu >= kTurnCpu || now - train->turn_start >= kTurnWall;
    if (!p.closed && !(lasted && another_waits(p, train, now))) return;
  }
  set_train_timer(train, false);
  p.stop(train->state);  // before the profiler is free for another state to start it
  train->holding = false;
  std::lock_guard<std::mutex> guard(p.mutex);
  p.holder = nullptr;
}

}  // namespace

bool prepare_profiling() {
  auto start = reinterpret_cast<ProfileStart>(dlsym(RTLD_DEFAULT, "luaJIT_profile_start"));
  auto stop = reinterpret_cast<ProfileStop>(dlsym(RTLD_DEFAULT, "luaJIT_profile_stop"));
  if (start == nullptr || stop == nullptr) return false;
  struct sigaction action {};
  action.sa_handler = do_nothing;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPROF, &action, nullptr);
  set_profile_signal(SIG_BLOCK);
  profiler = new Profiler;
  profiler->start = start;
  profiler->stop = stop;
  return true;
}

ProfiledTrain* profile_train(int32_t id, lua_State* L, const SourceMap* sources) {
  if (profiler == nullptr) return nullptr;
  auto* train = new (std::nothrow) ProfiledTrain;
  if (train == nullptr) return nullptr;
  train->id = id;
  train->state = L;
  train->sources = sources;
  try {
    std::lock_guard<std::mutex> guard(profiler->mutex);
    train->order = profiler->trains.size();
    profiler->trains.push_back(train);
  } catch (...) {
    delete train;
    return nullptr;
  }
  return train;
}

void profile_tick_begins(ProfiledTrain* train) {
  if (train == nullptr) return;
  try {
    if (!train->holding && !take_turn(train)) return;
  } catch (...) {  // the lock failed: no turn
    return;
  }
  beginning = 1;
  think_number = (think_number + 1) & 0x3fffffff;
  train->tick_cpu_start = thread_cpu_nanoseconds();
  drop_waiting_signal();
  set_profile_signal(SIG_UNBLOCK);
  beginning = 0;
}

void profile_tick_ended(ProfiledTrain* train) {
  if (train == nullptr) return;
  try {
    if (train->holding) {
      set_profile_signal(SIG_BLOCK);
      const int64_t cpu = thread_cpu_nanoseconds() - train->tick_cpu_start;
      train->turn_cpu += cpu;
      std::lock_guard<std::mutex> guard(train->mutex);
      train->sampled_nanoseconds += cpu;
      ++train->sampled_ticks;
    }
    {
      std::lock_guard<std::mutex> guard(train->mutex);
      ++train->ticks;
    }
    if (train->holding) end_turn_if_due(train);
  } catch (...) {  // a lock failed: the turn goes on
  }
}

void profile_train_ended(ProfiledTrain* train) {
  if (train == nullptr) return;
  set_profile_signal(SIG_BLOCK);
  if (train->has_timer) timer_delete(train->timer);
  train->has_timer = false;
  train->holding = false;
  try {
    std::lock_guard<std::mutex> guard(profiler->mutex);
    train->ended = true;
    if (profiler->holder == train) profiler->holder = nullptr;
  } catch (...) {
  }
}

std::vector<TrainProfile> close_profiling() {
  std::vector<TrainProfile> profiles;
  if (profiler == nullptr) return profiles;
  std::vector<ProfiledTrain*> trains;
  {
    std::lock_guard<std::mutex> guard(profiler->mutex);
    profiler->closed = true;
    trains = profiler->trains;
  }
  sampling_closed.store(true, std::memory_order_relaxed);
  for (ProfiledTrain* train : trains) {
    TrainProfile profile;
    profile.id = train->id;
    profile.order = train->order;
    std::lock_guard<std::mutex> guard(train->mutex);
    profile.stacks = train->stacks;
    profile.sampled_nanoseconds = train->sampled_nanoseconds;
    profile.sampled_ticks = train->sampled_ticks;
    profile.ticks = train->ticks;
    profiles.push_back(std::move(profile));
  }
  return profiles;
}

}  // namespace drz
