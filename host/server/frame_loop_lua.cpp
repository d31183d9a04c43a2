#include "host/server/frame_loop_lua.h"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <lua.hpp>

#include "host/report/clock.h"
#include "host/report/program.h"
#include "host/server/session_lua.h"

namespace drz {

namespace {

enum class FrameResult { kGoOn, kStop, kFailed };

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int /*signal*/) { stop_requested = 1; }

// One call of Frame(n, now). Allocates nothing outside the protected call.
FrameResult call_frame(lua_State* L, int64_t n) {
  lua_pushvalue(L, kFrameNameSlot);
  lua_rawget(L, LUA_GLOBALSINDEX);
  lua_pushnumber(L, static_cast<lua_Number>(n));
  lua_pushnumber(L, monotonic_seconds());
  if (lua_pcall(L, 2, 1, kTracebackSlot) != 0) {
    report_error(L);
    return FrameResult::kFailed;
  }
  bool stop = lua_type(L, -1) == LUA_TBOOLEAN && !lua_toboolean(L, -1);
  lua_pop(L, 1);
  return stop ? FrameResult::kStop : FrameResult::kGoOn;
}

// Returns early when a signal arrives, which the frame loop then sees.
void sleep_until(int64_t deadline) {
  timespec at{static_cast<time_t>(deadline / kNanosecondsPerSecond),
              static_cast<long>(deadline % kNanosecondsPerSecond)};
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}

// Dispositions of SIGINT and SIGTERM from before the frame loop.
struct StopSignals {
  struct sigaction interrupt;
  struct sigaction terminate;
};

// Makes SIGINT and SIGTERM ask the frame loop to end; each handler then reverts to the default,
// so that a second signal ends the program.
void catch_stop_signals(StopSignals* previous) {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESETHAND;  // and no SA_RESTART: the frame loop's sleep ends
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previous->interrupt);
  sigaction(SIGTERM, &action, &previous->terminate);
}

void restore_stop_signals(const StopSignals& previous) {
  sigaction(SIGINT, &previous.interrupt, nullptr);
  sigaction(SIGTERM, &previous.terminate, nullptr);
}

}  // namespace

bool has_frame_function(lua_State* L) {
  lua_pushvalue(L, kFrameNameSlot);
  lua_rawget(L, LUA_GLOBALSINDEX);
  bool found = lua_isfunction(L, -1);
  lua_pop(L, 1);
  return found;
}

int run_frames(lua_State* L, const Options& options, void (*after_frame)()) {
  const int64_t period =
      std::max<int64_t>(1, std::llround(static_cast<double>(kNanosecondsPerSecond) / options.fps));
  const bool timed = options.duration >= 0;
  const int64_t start = monotonic_nanoseconds();
  const int64_t end = start + std::llround(std::max(options.duration, 0.0) *
                                           static_cast<double>(kNanosecondsPerSecond));
  int64_t deadline = start;
  int status = kExitOk;
  StopSignals previous_signals{};
  catch_stop_signals(&previous_signals);
  for (int64_t n = 1; stop_requested == 0; ++n) {
    if (timed && monotonic_nanoseconds() >= end) break;
    FrameResult result = call_frame(L, n);
    if (after_frame != nullptr) after_frame();
    if (result == FrameResult::kFailed) status = kExitFailed;
    if (result != FrameResult::kGoOn) break;
    deadline += period;
    int64_t now = monotonic_nanoseconds();
    if (now - deadline > period) deadline = now;  // too late to catch up: start afresh
    sleep_until(timed ? std::min(deadline, end) : deadline);
  }
  restore_stop_signals(previous_signals);
  return status;
}

}  // namespace drz
