// The checking thread of drezinator-host --check. The train script runs in a state that the
// module's own worker code makes, loads and ticks; a feed script in a host-side state of its own
// may send to it and read what it sent. Both states live on this one thread, started as a
// worker's is, and take turns.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <lua.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "check_feed_lua.h"
#include "check_report_lua.h"
#include "check_session.h"
#include "messaging/channel.h"
#include "scheduling/monotonic.h"
#include "scheduling/sim_time.h"
#include "traceback_lua.h"
#include "trains/worker.h"
#include "trains/worker_lua.h"

namespace drz {

namespace {

// The train's message handler sits just above its tick function.
constexpr int kHandlerSlot = kTickSlot + 1;

// Registry key of the handler while it is made.
char handler_key;

// Everything the checking thread works with. It uses and releases the host's channel ends; the
// caller waits on `mutex` until `ended`.
struct Session {
  const CheckSettings* settings = nullptr;
  CheckReport* report = nullptr;
  MessageSender to_train;
  MessageReceiver from_train;
  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;  // guarded by mutex
};

// Set before the checking thread starts, for its body to find.
Session* session = nullptr;

int make_handler(lua_State* L) {
  lua_pushlightuserdata(L, &handler_key);
  push_traceback_handler(L);  // allocates: under a protected call
  lua_rawset(L, LUA_REGISTRYINDEX);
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
    if (relay != nullptr) (void)relay->send(std::move(block));  // refused: freed here
  }
}

// Loads the script, runs its top level and then its ticks as a worker would, between the feed's
// hooks; reports every error.
void check_train(Session& s, WorkerLaunch& launch, lua_State* F, MessageSender* relay) {
  const CheckSettings& settings = *s.settings;
  CheckReport& report = *s.report;
  MonotonicInstant start{};
  lua_State* L = open_worker_state(launch, start);
  if (L == nullptr) {
    report_problem("no Lua state for the train: not enough memory");
    return;
  }
  bool ran = false;
  bool missing_think = false;
  if (lua_cpcall(L, make_handler, nullptr) != 0) {
    report_error(L, "cannot set up the train's state");
  } else {
    take_from_registry(L, &handler_key);  // into kHandlerSlot
    if (load_worker_script(L, launch.source) != 0) {
      report_error(L, settings.train_path + " does not load");
    } else if (lua_pcall(L, 0, 0, kHandlerSlot) != 0) {
      report_error(L, "error at the top level of " + settings.train_path);
    } else {
      ran = true;
      if (lua_cpcall(L, find_think, &missing_think) != 0) lua_pop(L, 1);
    }
  }
  take_sent(s, relay, 0);
  if (ran && missing_think) {
    report_problem(settings.train_path +
                   " sets no global Think: a worker would fail on every tick");
  }
  if (ran && !missing_think) {
    for (uint32_t tick = 1; tick <= settings.ticks; ++tick) {
      if (F != nullptr) call_feed_hook(F, FeedHook::BeforeTick, tick);
      const MonotonicInstant before = monotonic_now();
      const int status = call_worker_tick(L, start, kHandlerSlot);
      report.think_seconds.push_back(elapsed_seconds(before, monotonic_now()));
      ++report.ticks_run;
      if (status != 0) report_error(L, "error in Think", tick);
      take_sent(s, relay, tick);
      if (F != nullptr) call_feed_hook(F, FeedHook::AfterTick, tick);
      sleep_milliseconds(settings.interval);
    }
  }
  lua_close(L);  // finalisers may still send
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
  if (F != nullptr) lua_close(F);
  if (relay) {
    relay->sender.release();
    relay->receiver.release();
  }
  s.from_train.release();
  launch.reset();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.ended = true;
  s.ended_signal.notify_one();  // under the lock: the caller frees the session once woken
}

}  // namespace

bool run_check_session(const CheckSettings& settings, CheckReport& report) {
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
  Session s;
  s.settings = &settings;
  s.report = &report;
  s.to_train = std::move(to_train->sender);
  s.from_train = std::move(to_host->receiver);
  set_simulation_time(to_single(settings.time));
  begin_check_report(settings, report);
  session = &s;
  const bool started = start_worker_thread(launch, check_thread);
  if (started) {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.ended_signal.wait(lock, [&s] { return s.ended; });
  }
  session = nullptr;
  end_check_report();
  return started;
}

}  // namespace drz
