// The checking thread of drezinator-host --check. The train script runs in a state that the
// module's own worker code makes, loads and ticks; a feed script in a host-side state of its own
// may send to it and read what it sent. Both states live on one thread, started as a worker's is,
// so nothing of them ever runs at the same time.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <lua.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "check_session.h"
#include "messaging/channel.h"
#include "messaging/message_lua.h"
#include "messaging/transfer_lua.h"
#include "scheduling/monotonic.h"
#include "scheduling/scheduling_lua.h"
#include "scheduling/sim_time.h"
#include "trains/worker.h"
#include "trains/worker_lua.h"

namespace drz {

namespace {

constexpr const char kProgram[] = "drezinator-host";

// The train's message handler sits just above its tick function.
constexpr int kTrainHandlerSlot = kTickSlot + 1;
// Slots of the feed's state.
constexpr int kFeedHandlerSlot = 1;
constexpr int kFeedHookSlot = 2;    // calls a hook by name, when the feed defines it
constexpr int kBeforeTickSlot = 3;  // the string "BeforeTick"
constexpr int kAfterTickSlot = 4;   // the string "AfterTick"
constexpr int kFeedSlots = 4;

// Registry keys of values made under a protected call and then moved to their slots.
char slot_keys[kFeedSlots];

struct ScalarNames {
  const char* read;
  const char* write;
  uint32_t width;
};

// Indexed by Scalar.
constexpr ScalarNames kScalarNames[] = {
    {"ReadInt8", "WriteInt8", 1},     {"ReadInt16", "WriteInt16", 2},
    {"ReadInt32", "WriteInt32", 4},   {"ReadUInt8", "WriteUInt8", 1},
    {"ReadUInt16", "WriteUInt16", 2}, {"ReadUInt32", "WriteUInt32", 4},
    {"ReadFloat", "WriteFloat", 4},
};

// A place that has been warned about: a line that refuses on every tick is shown once.
struct WarningPlace {
  char source[LUA_IDSIZE];
  int line;
  Scalar type;
  bool write;
  bool emptied;
};

constexpr size_t kWarningPlaces = 64;

// Everything the checking thread works with. The host's channel ends are used and released on
// that thread; the caller waits on `mutex` until `ended`.
struct Session {
  const CheckSettings* settings = nullptr;
  CheckReport* report = nullptr;
  MessageSender to_train;
  MessageReceiver from_train;
  WarningPlace places[kWarningPlaces];
  size_t place_count = 0;
  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;  // guarded by mutex
};

// Set before the checking thread starts and cleared after it has ended.
Session* session = nullptr;

// The short source name that Lua gives the worker's chunk: [string "sv_drezinator_v3.lua"].
constexpr char kChunkOpen[] = "[string \"";
constexpr char kChunkClose[] = "\"]";

// Writes text to stderr with every short name of the worker's chunk replaced by the script's path.
void print_mapped(const char* text, size_t length) {
  char pattern[sizeof kChunkOpen + sizeof kWorkerChunkName + sizeof kChunkClose];
  const int pattern_length =
      std::snprintf(pattern, sizeof pattern, "%s%s%s", kChunkOpen, kWorkerChunkName, kChunkClose);
  const std::string& path = session->settings->train_path;
  const char* end = text + length;
  while (text < end) {
    const void* found =
        memmem(text, static_cast<size_t>(end - text), pattern, static_cast<size_t>(pattern_length));
    const char* stop = found != nullptr ? static_cast<const char*>(found) : end;
    std::fwrite(text, 1, static_cast<size_t>(stop - text), stderr);
    if (found == nullptr) break;
    std::fwrite(path.data(), 1, path.size(), stderr);
    text = stop + pattern_length;
  }
}

// The length of a traceback without its last line when that is the checker's own C function
// that made the call (a tick or a feed hook), which is no part of the script; without the
// heading too when no line is left under it.
size_t without_caller(const char* text, size_t length) {
  constexpr char kCaller[] = "\n\t[C]: ";
  constexpr char kHeading[] = "\nstack traceback:";
  const char* last = static_cast<const char*>(memrchr(text, '\n', length));
  if (last == nullptr || std::strncmp(last, kCaller, sizeof kCaller - 1) != 0) return length;
  length = static_cast<size_t>(last - text);
  const size_t heading = sizeof kHeading - 1;
  if (length >= heading && std::memcmp(text + length - heading, kHeading, heading) == 0) {
    length -= heading;
  }
  return length;
}

// Prints what failed and the error value on top of the stack, then pops it and counts it. A
// tick above 0 says that the checker's C function made the failing call.
void report_error(lua_State* L, const std::string& what, uint32_t tick = 0) {
  std::fflush(stdout);  // what the scripts printed comes first
  if (tick > 0) {
    std::fprintf(stderr, "%s: %s, tick %u of %u:\n", kProgram, what.c_str(),
                 static_cast<unsigned>(tick), static_cast<unsigned>(session->settings->ticks));
  } else {
    std::fprintf(stderr, "%s: %s:\n", kProgram, what.c_str());
  }
  if (lua_type(L, -1) == LUA_TSTRING) {
    size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    print_mapped(text, tick > 0 ? without_caller(text, length) : length);
  } else {
    std::fputs("(error object is not a string)", stderr);
  }
  std::fputc('\n', stderr);
  lua_pop(L, 1);
  ++session->report->errors;
}

// Message handler of both states: the error as text and a traceback from the debug.traceback
// that the state had before any script ran (the one upvalue).
int check_traceback(lua_State* L) {
  if (lua_tostring(L, 1) == nullptr) {  // neither a string nor a number
    if (!luaL_callmeta(L, 1, "__tostring") || !lua_isstring(L, -1)) {
      lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    lua_replace(L, 1);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  lua_pushinteger(L, 2);  // from the function that raised the error
  lua_call(L, 2, 1);
  return 1;
}

// Stores the message handler under slot_keys[0]. Protected: it allocates.
int make_handler(lua_State* L) {
  lua_pushlightuserdata(L, &slot_keys[0]);
  lua_getfield(L, LUA_GLOBALSINDEX, "debug");
  lua_getfield(L, -1, "traceback");
  lua_remove(L, -2);
  lua_pushcclosure(L, check_traceback, 1);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

// Pushes the value stored under `key` and clears the entry; allocates nothing.
void take_from_registry(lua_State* L, void* key) {
  lua_pushlightuserdata(L, key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  lua_pushlightuserdata(L, key);
  lua_pushnil(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// Whether the script left no global Think, looked up as a tick looks it up. An error of the
// lookup says nothing here: every tick then reports it.
int find_think(lua_State* L) {
  auto* missing = static_cast<bool*>(lua_touserdata(L, 1));
  lua_getfield(L, LUA_GLOBALSINDEX, "Think");
  *missing = lua_isnil(L, -1);
  return 0;
}

// hook(name, n): calls the feed's global function `name` with n, when there is one.
int feed_hook(lua_State* L) {
  lua_pushvalue(L, 1);
  lua_gettable(L, LUA_GLOBALSINDEX);
  if (lua_isnil(L, -1)) return 0;
  lua_pushvalue(L, 2);
  lua_call(L, 1, 0);
  return 0;
}

struct FeedSetup {
  MessageSender* to_train;
  MessageReceiver* relayed;
};

// Opens the feed's libraries and sets its globals; stores the values of slots 2 to 4.
int setup_feed(lua_State* L) {
  auto* setup = static_cast<FeedSetup*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  luaL_openlibs(L);
  lua_pushcclosure(L, msg_create, 0);
  lua_setfield(L, LUA_GLOBALSINDEX, "CreateMessage");
  push_worker_send(L, std::move(*setup->to_train));
  lua_setfield(L, LUA_GLOBALSINDEX, "Send");
  push_worker_recv(L, std::move(*setup->relayed));
  lua_setfield(L, LUA_GLOBALSINDEX, "Recv");
  lua_pushcclosure(L, sched_update_think, 0);
  lua_setfield(L, LUA_GLOBALSINDEX, "UpdateThink");
  const char* const names[] = {"BeforeTick", "AfterTick"};
  lua_pushlightuserdata(L, &slot_keys[1]);
  lua_pushcclosure(L, feed_hook, 0);
  lua_rawset(L, LUA_REGISTRYINDEX);
  for (int i = 0; i < 2; ++i) {
    lua_pushlightuserdata(L, &slot_keys[2 + i]);
    lua_pushstring(L, names[i]);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  return 0;
}

// The feed's state with its slots filled, its file run; null after reporting why not.
lua_State* open_feed(MessageSender& to_train, MessageReceiver& relayed) {
  lua_State* F = luaL_newstate();
  if (F == nullptr) {
    std::fprintf(stderr, "%s: no Lua state for the feed: not enough memory\n", kProgram);
    ++session->report->errors;
    return nullptr;
  }
  FeedSetup setup{&to_train, &relayed};
  if (lua_cpcall(F, setup_feed, &setup) != 0 || lua_cpcall(F, make_handler, nullptr) != 0) {
    report_error(F, "cannot set up the feed");
    lua_close(F);
    return nullptr;
  }
  for (int slot = 1; slot <= kFeedSlots; ++slot) take_from_registry(F, &slot_keys[slot - 1]);
  const std::string& path = session->settings->feed_path;
  if (luaL_loadfile(F, path.c_str()) != 0) {
    report_error(F, "the feed " + path + " does not load");
    lua_close(F);
    return nullptr;
  }
  if (lua_pcall(F, 0, 0, kFeedHandlerSlot) != 0) {
    report_error(F, "error at the top level of the feed " + path);
    lua_close(F);
    return nullptr;
  }
  return F;
}

void call_feed_hook(lua_State* F, int name_slot, uint32_t tick) {
  if (F == nullptr) return;
  lua_pushvalue(F, kFeedHookSlot);
  lua_pushvalue(F, name_slot);
  lua_pushnumber(F, static_cast<lua_Number>(tick));
  if (lua_pcall(F, 2, 0, kFeedHandlerSlot) != 0) {
    report_error(F,
                 name_slot == kBeforeTickSlot ? "error in the feed's BeforeTick"
                                              : "error in the feed's AfterTick",
                 tick);
  }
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
void take_sent(MessageReceiver& from_train, MessageSender* relay, uint32_t step) {
  for (;;) {
    ByteBlock block;
    if (from_train.try_receive(block) != ReceiveStatus::Received) return;
    record_message(*session->report, step, block);
    if (relay != nullptr) (void)relay->send(std::move(block));  // refused: freed here
  }
}

// Loads the script and runs its top level and ticks as a worker would, reporting every error.
void check_train(WorkerLaunch& launch, lua_State* F, MessageSender* relay) {
  const CheckSettings& settings = *session->settings;
  CheckReport& report = *session->report;
  MessageReceiver& from_train = session->from_train;
  MonotonicInstant start{};
  lua_State* L = open_worker_state(launch, start);
  if (L == nullptr) {
    std::fprintf(stderr, "%s: no Lua state for the train: not enough memory\n", kProgram);
    ++report.errors;
    return;
  }
  bool ran = false;
  bool missing_think = false;
  if (lua_cpcall(L, make_handler, nullptr) != 0) {
    report_error(L, "cannot set up the train's state");
  } else {
    take_from_registry(L, &slot_keys[0]);  // kTrainHandlerSlot
    if (load_worker_script(L, launch.source) != 0) {
      report_error(L, settings.train_path + " does not load");
    } else if (lua_pcall(L, 0, 0, kTrainHandlerSlot) != 0) {
      report_error(L, "error at the top level of " + settings.train_path);
    } else {
      ran = true;
      if (lua_cpcall(L, find_think, &missing_think) != 0) lua_pop(L, 1);
    }
  }
  take_sent(from_train, relay, 0);
  if (ran && missing_think) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s sets no global Think: a worker would fail on every tick\n",
                 kProgram, settings.train_path.c_str());
    ++report.errors;
  }
  if (ran && !missing_think) {
    for (uint32_t tick = 1; tick <= settings.ticks; ++tick) {
      call_feed_hook(F, kBeforeTickSlot, tick);
      const MonotonicInstant before = monotonic_now();
      const int status = call_worker_tick(L, start, kTrainHandlerSlot);
      report.think_seconds.push_back(elapsed_seconds(before, monotonic_now()));
      ++report.ticks_run;
      if (status != 0) report_error(L, "error in Think", tick);
      take_sent(from_train, relay, tick);
      call_feed_hook(F, kAfterTickSlot, tick);
      sleep_milliseconds(settings.interval);
    }
  }
  lua_close(L);  // finalisers may still send
  take_sent(from_train, relay, settings.ticks + 1);
}

// Body of the checking thread, started as a worker's thread is.
void check_thread(std::unique_ptr<WorkerLaunch> launch) {
  Session& s = *session;
  std::optional<ChannelEnds> relay;
  lua_State* F = nullptr;
  bool feed_ok = true;
  if (!s.settings->feed_path.empty()) {
    relay = make_channel();
    if (!relay) {
      std::fprintf(stderr, "%s: no channel for the feed: not enough memory\n", kProgram);
      ++s.report->errors;
      feed_ok = false;
    } else {
      F = open_feed(s.to_train, relay->receiver);
      feed_ok = F != nullptr;
    }
  }
  s.to_train.release();  // unless the feed's Send holds it
  if (feed_ok) check_train(*launch, F, relay ? &relay->sender : nullptr);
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

// Prints a typed refusal of either state with its script line, each place once.
void warn_refusal(lua_State* L, const TypedRefusal& refusal) {
  Session* s = session;
  if (s == nullptr) return;
  ++s->report->warnings;
  lua_Debug ar{};
  bool found = false;
  for (int level = 1; !found && lua_getstack(L, level, &ar) != 0; ++level) {
    lua_getinfo(L, "Sl", &ar);
    found = ar.currentline > 0;
  }
  const int line = found ? ar.currentline : 0;
  const char* chunk = found ? ar.short_src : "?";  // shorter than LUA_IDSIZE
  for (size_t i = 0; i < s->place_count; ++i) {
    const WarningPlace& p = s->places[i];
    if (p.line == line && p.type == refusal.type && p.write == refusal.write &&
        p.emptied == refusal.emptied && std::strcmp(p.source, chunk) == 0) {
      return;
    }
  }
  const char* where = found && std::strcmp(ar.source, kWorkerChunkName) == 0
                          ? s->settings->train_path.c_str()
                          : chunk;
  if (s->place_count < kWarningPlaces) {
    WarningPlace& p = s->places[s->place_count++];
    std::snprintf(p.source, sizeof p.source, "%s", chunk);
    p.line = line;
    p.type = refusal.type;
    p.write = refusal.write;
    p.emptied = refusal.emptied;
  }
  ++s->report->warning_places;
  const ScalarNames& names = kScalarNames[static_cast<size_t>(refusal.type)];
  const char* method = refusal.write ? names.write : names.read;
  std::fflush(stdout);
  if (refusal.emptied) {
    std::fprintf(stderr, "%s:%d: warning: %s refused: the message was sent and holds no bytes\n",
                 where, line, method);
    return;
  }
  std::fprintf(stderr,
               "%s:%d: warning: %s refused: position %u + %u byte%s needs a message of at least "
               "%llu bytes, this one has %u\n",
               where, line, method, static_cast<unsigned>(refusal.position),
               static_cast<unsigned>(names.width), names.width == 1 ? "" : "s",
               static_cast<unsigned long long>(refusal.position) + names.width + 1,
               static_cast<unsigned>(refusal.size));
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
  session = &s;
  set_refusal_observer(warn_refusal);
  if (!start_worker_thread(launch, check_thread)) {
    set_refusal_observer(nullptr);
    session = nullptr;
    return false;
  }
  std::unique_lock<std::mutex> lock(s.mutex);
  s.ended_signal.wait(lock, [&s] { return s.ended; });
  set_refusal_observer(nullptr);
  session = nullptr;
  return true;
}

}  // namespace drz
