// The checking thread of drezinator-host --check. The train script runs in a state that the
// module's own worker code makes, loads and ticks; a feed script in a host-side state of its own
// may send to it and read what it sent. Both states live on this one thread, started as a
// worker's is, and take turns.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <lua.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/registry_key_lua.h"
#include "host/check/feed_lua.h"
#include "host/check/report_lua.h"
#include "host/check/session.h"
#include "host/profile/profile_files.h"
#include "host/profile/sampler_lua.h"
#include "host/report/call_warnings.h"
#include "host/report/clock.h"
#include "host/protocol/message_watch_lua.h"
#include "host/report/places_lua.h"
#include "host/report/program.h"
#include "host/report/require_watch_lua.h"
#include "host/report/script_text.h"
#include "host/report/think_limit_lua.h"
#include "host/report/traceback_lua.h"
#include "host/report/train_globals_lua.h"
#include "messaging/channel.h"
#include "scheduling/monotonic.h"
#include "scheduling/sim_time.h"
#include "trains/worker.h"
#include "trains/worker_lua.h"

namespace drz {

namespace {

// Registry key of the handler while it is made.
char handler_key;

// Everything the checking thread works with. It uses and releases the host's channel ends; the
// caller waits on `mutex` until `ended`, or until a Think has gone past the limit.
struct Session {
  const CheckSettings* settings = nullptr;
  CheckReport* report = nullptr;
  MessageSender to_train;
  MessageReceiver from_train;
  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;    // guarded by mutex
  bool overran = false;  // guarded by mutex
  bool exited = false;   // guarded by mutex
  // Held by the checking thread while it writes the report between Think calls, and by the
  // caller that gives the check up; after that the thread leaves the report alone.
  std::mutex report_mutex;
  bool abandoned = false;  // guarded by report_mutex
  ThinkWatch watch;
  // The train's state, for the leak checker: a state left running at the end is still in use.
  std::atomic<lua_State*> train_state{nullptr};
};

// Set before the checking thread starts, for its body to find. A session given up is never
// freed: its thread may still be running the train.
Session* session = nullptr;

// The think limit's report, on the checking thread or the watchdog's.
void report_overrun(void* owner, uint64_t tick, const char* source, int line) {
  auto* s = static_cast<Session*>(owner);
  char where[512];
  if (source != nullptr && std::strcmp(source, kWorkerChunkName) == 0) {
    const ScriptPlace place = s->settings->sources.place(line);  // allocates nothing
    std::snprintf(where, sizeof where, "at %s:%d", place.file->c_str(), place.line);
  } else if (source != nullptr) {
    std::snprintf(where, sizeof where, "at %s:%d", source_name(source, ""), line);
  } else {
    std::snprintf(where, sizeof where, "%s", unknown_line_text(s->settings->no_jit));
  }
  std::fflush(stdout);
  if (tick == 0) {
    std::fprintf(stderr,
                 "%s: the top level of %s has not returned after %g s, %s: no tick runs until it "
                 "returns\n",
                 kProgram, s->settings->train_path.c_str(), s->settings->think_limit, where);
  } else {
    std::fprintf(stderr, "%s: Think has not returned after %g s, tick %llu of %u, %s\n", kProgram,
                 s->settings->think_limit, static_cast<unsigned long long>(tick),
                 static_cast<unsigned>(s->settings->ticks), where);
  }
  std::lock_guard<std::mutex> guard(s->mutex);
  s->overran = true;
  s->ended_signal.notify_one();
}

// Whether the caller has given the check up; if not, the report stays locked for the thread's
// bookkeeping until `lock` goes.
bool given_up(Session& s, std::unique_lock<std::mutex>& lock) {
  lock = std::unique_lock<std::mutex>(s.report_mutex);
  return s.abandoned;
}

// os.exit in the train: told as an error with its place; the check is then given up, its summary
// printed and the status 1, while this thread waits here for the process to end, as a server's
// would have ended.
void on_exiting(lua_State* L) {
  Session& s = *session;
  const uint64_t tick = s.watch.tick.load(std::memory_order_relaxed);  // own thread
  lua_Debug ar{};
  const bool found = find_script_line(L, 1, &ar);
  try {
    std::string text = exit_call_text(L);
    text += tick == 0 ? std::string(" at the top level")
                      : " in Think, tick " + std::to_string(tick) + " of " +
                            std::to_string(s.settings->ticks);
    if (found) {
      text += ", at " + chunk_place(s.settings->sources, ar.source, ar.currentline);
    }
    report_problem(text + ": " + kOsExitText);
  } catch (...) {  // no memory for the text: the summary still counts it
    ++s.report->errors;
  }
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    s.exited = true;
    s.ended_signal.notify_one();
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

const TrainGlobalsWatch kCheckGlobals = {on_exiting, nullptr};

int make_handler(lua_State* L) {
  push_traceback_handler(L);  // allocates: under a protected call
  store_in_registry(L, &handler_key);
  watch_train_requires(L);
  watch_train_globals(L, &kCheckGlobals);
  return 0;
}

// Whether the script left no global Think, looked up as a tick looks it up. An error of the
// lookup says nothing here: every tick then reports it.
int find_think(lua_State* L) {
  auto* missing = static_cast<bool*>(lua_touserdata(L, 1));
  lua_getfield(L, LUA_GLOBALSINDEX, "Think");
  *missing = lua_isnil(L, -1);
  return 0;
}

void record_message(CheckReport& report, uint32_t step, const ByteBlock& block) {
  const uint32_t size = block.size();
  report.smallest = report.messages == 0 ? size : std::min(report.smallest, size);
  report.largest = std::max(report.largest, size);
  ++report.messages;
  report.message_bytes += size;
  if (report.listed.size() >= kListedMessages) return;
  SentMessage sent{step, size, {}};
  std::memcpy(sent.head, block.data(), std::min(size, kShownBytes));
  report.listed.push_back(sent);  // within the capacity reserved before the run
}

// Takes every message the train has sent so far and passes it on to the feed, if there is one.
void take_sent(Session& s, MessageSender* relay, uint32_t step) {
  for (;;) {
    ByteBlock block;
    if (s.from_train.try_receive(block) != ReceiveStatus::Received) return;
    record_message(*s.report, step, block);
    if (relay == nullptr || !relay->send(std::move(block))) {
      forget_message_bytes(block.data());  // freed here, with no state to receive it
    }
  }
}

// Loads the script, runs its top level and then its ticks as a worker would, between the feed's
// hooks; reports every error.
void check_train(Session& s, WorkerLaunch& launch, lua_State* F, MessageSender* relay) {
  const CheckSettings& settings = *s.settings;
  CheckReport& report = *s.report;
  MonotonicInstant start{};
  lua_State* L = open_worker_state(launch, start);
  s.train_state.store(L, std::memory_order_relaxed);  // only itself
  if (L == nullptr) {
    report_problem("no Lua state for the train: not enough memory");
    return;
  }
  if (settings.no_jit) turn_compiler_off(L);
  ProfiledTrain* profile = settings.profile_folder.empty()
                               ? nullptr
                               : profile_train(settings.train_id, L, &settings.sources);
  bool ran = false;
  bool missing_think = false;
  int handler = 0;  // stack index of the train's message handler
  if (lua_cpcall(L, make_handler, nullptr) != 0) {
    report_error(L, "cannot set up the train's state");
  } else {
    take_from_registry(L, &handler_key);
    handler = lua_gettop(L);
    hook_think_limit(L, &s.watch);  // the top-level run is watched as a tick is
    if (load_worker_script(L, launch.source) != 0) {
      report_error(L, settings.train_path + " does not load", 0, true, true);
    } else {
      top_level_begins(&s.watch);
      const int status = lua_pcall(L, 0, 0, handler);
      top_level_ended(&s.watch);
      std::unique_lock<std::mutex> lock;
      if (given_up(s, lock)) return;  // the state stays: the process is ending
      if (status != 0) {
        report_error(L, "error at the top level of " + settings.train_path);
      } else {
        ran = true;
        if (lua_cpcall(L, find_think, &missing_think) != 0) lua_pop(L, 1);
      }
    }
  }
  take_sent(s, relay, 0);
  if (ran && missing_think) {
    report_problem(settings.train_path +
                   " sets no global Think: a worker would fail on every tick");
  }
  bool unseeded_told = false;
  if (ran && !missing_think) {
    for (uint32_t tick = 1; tick <= settings.ticks; ++tick) {
      if (F != nullptr) call_feed_hook(F, FeedHook::BeforeTick, tick);
      const MonotonicInstant before = monotonic_now();
      const int64_t cpu_before = thread_cpu_nanoseconds();
      think_begins(&s.watch);
      profile_tick_begins(profile);
      const int status = call_worker_tick(L, start, handler);
      profile_tick_ended(profile);
      think_ended(&s.watch);
      const int64_t cpu = thread_cpu_nanoseconds() - cpu_before;
      {
        std::unique_lock<std::mutex> lock;
        if (given_up(s, lock)) return;  // the state stays: the process is ending
        report.think_seconds.push_back(elapsed_seconds(before, monotonic_now()));
        ++report.ticks_run;
        if (status != 0) {
          report_error(L, "error in Think", tick);
        } else {
          report_tick_ok();
        }
        report_think_pace(L, cpu, tick);
        if (!unseeded_told && drew_unseeded_random()) {
          unseeded_told = true;
          report_script_warning(describe_unseeded_random(std::string()));
        }
        take_sent(s, relay, tick);
      }
      if (F != nullptr) call_feed_hook(F, FeedHook::AfterTick, tick);
      sleep_milliseconds(settings.interval);
    }
  }
  s.train_state.store(nullptr, std::memory_order_relaxed);
  lua_close(L);  // finalisers may still send
  profile_train_ended(profile);
  take_sent(s, relay, settings.ticks + 1);
}

// Body of the checking thread, started as a worker's thread is.
void check_thread(std::unique_ptr<WorkerLaunch> launch) {
  Session& s = *session;
  std::optional<ChannelEnds> relay;  // what the train sent, on its way to the feed's Recv
  lua_State* F = nullptr;
  bool feed_ok = true;
  if (!s.settings->feed_path.empty()) {
    relay = make_channel();
    F = relay ? open_feed(s.settings->feed_path, s.to_train, relay->receiver) : nullptr;
    if (!relay) report_problem("no channel for the feed: not enough memory");
    feed_ok = F != nullptr;
  }
  s.to_train.release();  // unless the feed's Send holds it
  if (feed_ok) check_train(s, *launch, F, relay ? &relay->sender : nullptr);
  {
    std::unique_lock<std::mutex> lock;
    if (given_up(s, lock)) return;  // the states stay: the process is ending
  }
  if (F != nullptr) lua_close(F);
  if (relay) {
    relay->sender.release();
    relay->receiver.release();
  }
  s.from_train.release();
  launch.reset();
  free_dlerror_message();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.ended = true;
  s.ended_signal.notify_one();  // under the lock: the caller frees the session once woken
}

}  // namespace

bool run_check_session(const CheckSettings& settings, CheckReport& report) {
  if (!start_think_limit(settings.think_limit, report_overrun)) return false;
  std::optional<ChannelEnds> to_train = make_channel();
  std::optional<ChannelEnds> to_host = make_channel();
  if (!to_train || !to_host) return false;
  auto launch = std::make_unique<WorkerLaunch>();
  launch->stop_flag = std::make_shared<StopFlag>();  // never set: the check ends by itself
  launch->train_id = settings.train_id;
  launch->to_host = std::move(to_host->sender);
  launch->from_host = std::move(to_train->receiver);
  launch->source = settings.source;

  report.think_seconds.reserve(settings.ticks);
  report.listed.reserve(kListedMessages);
  auto* s = new Session;
  s->settings = &settings;
  s->report = &report;
  s->to_train = std::move(to_train->sender);
  s->from_train = std::move(to_host->receiver);
  s->watch.owner = s;
  watch_thinks(&s->watch);
  set_simulation_time(to_single(settings.time));
  begin_check_report(settings, report);
  session = s;
  const bool started = start_worker_thread(launch, check_thread);
  if (!started) return false;  // the session stays, as the watchdog holds its watch
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(s->mutex);
    s->ended_signal.wait(lock, [s] { return s->ended || s->overran || s->exited; });
    ended = s->ended;
    report.overran = s->overran;
    report.exited = s->exited;
  }
  if (!ended) {
    // Given up: the thread may still be running the train, and leaves the report alone now.
    std::lock_guard<std::mutex> guard(s->report_mutex);
    s->abandoned = true;
  }
  end_check_report();
  if (!settings.profile_folder.empty()) {
    report.profile_lines = write_profiles(close_profiling(), settings.profile_folder);
  }
  return true;
}

}  // namespace drz
