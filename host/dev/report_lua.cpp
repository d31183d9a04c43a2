// The reports of drezinator-host --dev: the hooks of the workers, of messages and of the host
// functions, which fill each train's record (train_records.h) and print what went wrong.
#include "host/dev/report_lua.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <lua.hpp>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/registry_key_lua.h"
#include "common/tool_hooks.h"
#include "host/dev/memory_watch_lua.h"
#include "host/dev/random_seeds.h"
#include "host/dev/train_globals_lua.h"
#include "host/dev/train_records.h"
#include "host/profile/profile_files.h"
#include "host/profile/sampler_lua.h"
#include "host/protocol/message_watch_lua.h"
#include "host/report/call_warnings.h"
#include "host/report/call_watch_lua.h"
#include "host/report/clock.h"
#include "host/report/cpu_sets.h"
#include "host/report/hints.h"
#include "host/report/places_lua.h"
#include "host/report/program.h"
#include "host/report/require_watch_lua.h"
#include "host/report/script_text.h"
#include "host/report/think_limit_lua.h"
#include "host/report/think_pace.h"
#include "host/report/traceback_lua.h"
#include "host/report/train_globals_lua.h"
#include "host/report/warn_hooks_lua.h"
#include "messaging/channel.h"
#include "messaging/message_lua.h"
#include "messaging/transfer_lua.h"
#include "module/host_functions_lua.h"
#include "scheduling/monotonic.h"
#include "scheduling/tick_interval.h"
#include "trains/worker_lua.h"

namespace drz {

const char kDevHelpText[] =
    "Development mode:\n"
    "  drezinator-host --dev [--think-limit SECONDS] [--no-jit] [--profile DIR] [options]\n"
    "                  SCRIPT [ARGS...]\n"
    "\n"
    "Runs SCRIPT as above, but with the module's own code linked into this program (no\n"
    "--module) and with reports on stderr that the module itself never gives, one line each\n"
    "(a traceback may follow, indented), naming the train as 'train ID', the tick as 'tick N'\n"
    "and the place as sv_drezinator_v3.lua:LINE, as FILE:LINE in a part of the source that a\n"
    "line '--# file: FILE' begins (a comment, which a server skips), or as the host script's\n"
    "file and line:\n"
    "  a train's script that does not load, or fails in its top-level run (the worker ends);\n"
    "  a source that does not load and looks like a file name or is a precompiled chunk, with\n"
    "  a hint; hints under errors whose text does not name the mistake: a method called with\n"
    "  '.', a worker's loadstring (one result), a '#' line or a byte order mark behind other\n"
    "  text, a table raised as an error (its fields are shown), a yield in Think, a global\n"
    "  that another train sets, a refused read given to a function as its argument;\n"
    "  an error in Think with its traceback; the same error again is folded into one line\n"
    "  with the count and ticks when it stops or changes, or at the end; a missing Think once;\n"
    "  a Think that has not returned after --think-limit SECONDS (default 1), once per tick,\n"
    "  with its line where the interpreter can tell (not inside JIT-compiled code: --no-jit\n"
    "  turns the trains' compiler off, and every line is told);\n"
    "  on both sides, once per place: a typed read or write refused for want of room or at\n"
    "  the message's end, any method of a message that a send has emptied, and an integer\n"
    "  write that clamps its value or drops its fraction;\n"
    "  on the host, once per place: InitializeTrain of a registered id (its source never\n"
    "  runs), an id out of the 32 bits (it becomes -2147483648), SendMessage to or\n"
    "  RecvMessage from an id with no train, and UpdateThink of a time that single precision\n"
    "  steps by more than a millisecond (os.time(), say);\n"
    "  a queue of a train, either way, that keeps growing: at 10,000 waiting messages and at\n"
    "  each doubling;\n"
    "  a require in a train that finds its file only through ./ of the current directory;\n"
    "  a Think that takes longer, in the train's CPU time, than the tick interval or than a\n"
    "  frame (--fps), once per train, on the third tick that does;\n"
    "  a top-level run that has not returned after --think-limit SECONDS (the train never\n"
    "  ticks), as a Think is told;\n"
    "  on the host, once per place: SetFPSSimulation of a fraction or below 0 (it takes whole\n"
    "  milliseconds), and, there or in a train, SetAffinityMask of a mask that selects no CPU\n"
    "  the thread may use, or that lets the thread past the CPUs the program started with;\n"
    "  in a train, once per place: SendMessage given an id (it is ignored), os.clock (the\n"
    "  process's CPU time), math.randomseed with the seed of another running train; once: two\n"
    "  trains that draw math.random never seeded, and trains that tick while the host has\n"
    "  never called UpdateThink; os.exit in a train, with its line, before it ends the process;\n"
    "  a train whose memory, what it keeps through a collection, keeps doubling past its\n"
    "  memory at the end of its first second (from 1 MiB on);\n"
    "  on both sides, once per place with the writer's place too: a read that finds other\n"
    "  than its writer wrote there (another type, width or signedness, the text of a\n"
    "  number, bytes past where the writer stopped, the state's own writes' end without\n"
    "  Seek(0)), a ReadData short of its count, a WriteData cut short, a send of a message\n"
    "  that a send emptied, a negative Seek, and received messages dropped unread;\n"
    "  at the end, a table of the trains: ticks, errors, Think median and longest, messages\n"
    "  each way, messages still waiting each way, its memory (Lua heap and the bytes its\n"
    "  messages hold) at the end of its last tick, messages dropped unread each way, and its\n"
    "  state.\n"
    "With --profile DIR, every train's Think is sampled while the train's own thread runs it,\n"
    "the trains taking turns with LuaJIT's profiler and the JIT compiler on: DIR gets\n"
    "train-ID.folded (folded stacks, for flame-graph tools, counted in samples) and\n"
    "train-ID.svg (a flame graph), and the end report the five heaviest lines of each train.\n";

namespace {

constexpr const char kIndent[] = "  ";
constexpr int64_t kQueueLookPause = 100 * 1000 * 1000;  // nanoseconds between looks at the queues
// Ticks, and seconds of a train's life, before trains are told that the host publishes no time.
constexpr uint64_t kTicksBeforeNoTime = 10;
constexpr double kSecondsBeforeNoTime = 1.0;

// Registry key of the handler of a worker's state while it is made.
char handler_key;

struct DevState {
  double think_limit = 0;
  bool no_jit = false;
  PlaceSet places;
  double frame_seconds = 0;  // of the frame loop
  std::string frame_from;
};

// The folder of --profile; empty without.
std::string profile_folder;
double frames_per_second = 0;

// Made once and never destroyed.
DevState* dev = nullptr;

// Set once the table is printed: trains still running report nothing more.
std::atomic<bool> reports_closed{false};

// Whether the host has called UpdateThink, and whether trains were told that it has not; each
// publishes nothing but itself.
std::atomic<bool> time_published{false};
std::atomic<bool> no_time_told{false};

// Whether two trains drawing math.random never seeded were told of; only itself.
std::atomic<bool> unseeded_told{false};

// The record of the train whose worker this thread is.
thread_local TrainRecord* own_record = nullptr;

// "train 7" or "train 7, tick 3" while a tick runs.
std::string train_label(const TrainRecord& record) {
  std::string label = "train " + std::to_string(record.id);
  const uint64_t tick = record.watch.tick.load(std::memory_order_relaxed);  // own thread
  if (record.watch.started.load(std::memory_order_relaxed) != 0 && tick != 0) {
    label += ", tick " + std::to_string(tick);
  }
  return label;
}

// The hints under an error of this thread's train that need more than the error's text.
std::string train_scene_hints(const char* text, size_t length, bool load_error) {
  const TrainRecord* record = own_record;
  ErrorScene scene;
  scene.in_train = true;
  scene.load_error = load_error;
  scene.map = record != nullptr ? &record->sources : nullptr;
  scene.strays = record != nullptr ? &record->strays : nullptr;
  scene.refused_read = refused_read_place();
  scene.refused_method = refused_read_method();
  const std::string global = nil_global_name(text, length);
  if (record != nullptr && !global.empty()) {
    scene.global_setter =
        global_setters(record->id, global, record->sources.where(first_script_line(text, length)));
  }
  return scene_hints(text, length, scene, kIndent);
}

// One report: the heading, the error text on top of the stack (not popped), its hints and a last
// line, if any, written in one call. The train's lines are named by its record's map.
void print_report(const std::string& heading, lua_State* L, bool drop_caller,
                  const std::string& after = std::string(), bool load_error = false) {
  if (reports_closed.load(std::memory_order_relaxed)) return;
  std::string report = std::string(kProgram) + ": " + heading + ": ";
  size_t length = 0;
  const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &length) : nullptr;
  if (text != nullptr) {
    const SourceMap plain;
    const SourceMap& map = own_record != nullptr ? own_record->sources : plain;
    append_script_text(&report, text, length, map, kIndent, drop_caller);
    report += '\n';
    report += error_hints(text, length, kIndent, true);
    report += train_scene_hints(text, length, load_error);
  } else {
    report += "(error object is not a string)\n";
  }
  report += after;
  std::fflush(stdout);
  std::fputs(report.c_str(), stderr);
}

void print_line(const std::string& text) {
  if (reports_closed.load(std::memory_order_relaxed)) return;
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

// A warning at the nearest Lua caller, once per place.
void warn_at(lua_State* L, const std::string& kind, const std::string& text) {
  TrainRecord* record = own_record;
  lua_Debug ar{};
  const bool found = find_script_line(L, 1, &ar);
  const char* chunk = found ? source_name(ar.source, kWorkerChunkName) : "?";
  const int line = found ? ar.currentline : 0;
  const std::string place = (record != nullptr ? std::to_string(record->id) + " " : "") + chunk;
  if (!dev->places.first_time(place.c_str(), line, kind)) return;
  const bool in_script =
      record != nullptr && found && std::strcmp(ar.source, kWorkerChunkName) == 0;
  std::string where =
      in_script ? record->sources.where(line) : std::string(chunk) + ":" + std::to_string(line);
  print_line((record != nullptr ? train_label(*record) + ": " : "") + where + ": warning: " + text);
}

// os.exit in a train: told with its place before the original ends the process.
void on_exiting(lua_State* L) try {
  TrainRecord* record = own_record;
  lua_Debug ar{};
  const bool found = find_script_line(L, 1, &ar);
  const std::string call = exit_call_text(L);
  const SourceMap plain;
  const SourceMap& sources = record != nullptr ? record->sources : plain;
  print_line((record != nullptr ? train_label(*record) + ": " : "") +
             (found ? chunk_place(sources, ar.source, ar.currentline) + ": " : std::string()) +
             call + " in a train: " + kOsExitText);
} catch (...) {
}

// math.randomseed in a train: told when another running train has that seed.
void on_seeded(lua_State* L, double seed) try {
  TrainRecord* record = own_record;
  if (record == nullptr) return;
  const std::optional<int32_t> other = note_seed(record, record->id, seed);
  if (other) warn_at(L, "randomseed same", describe_same_seed(seed, record->id, *other));
} catch (...) {
}

const TrainGlobalsWatch kDevGlobals = {on_exiting, on_seeded};

// What a train's state gets beside a worker's: the message handler, the require watch, the
// stand-ins of the standard library and the watch of its collections.
int setup_train_state(lua_State* L) {
  push_traceback_handler(L);
  store_in_registry(L, &handler_key);
  watch_relative_requires(L, warn_of_relative_require);
  watch_train_globals(L, &kDevGlobals);
  watch_collections(L);
  return 0;
}

// Looks like a path rather than a script: one word of printable characters with a slash or
// ending in .lua.
bool looks_like_file_name(const std::string& source) {
  if (source.empty() || source.size() > 255) return false;
  for (char c : source) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte >= 0x7f || c == '(' || c == '=') return false;
  }
  const bool lua_suffix = source.size() > 4 && source.compare(source.size() - 4, 4, ".lua") == 0;
  return lua_suffix || source.find('/') != std::string::npos;
}

// Before the script loads: the names of its lines, from the markers in it, and what it begins
// lines with.
void note_sources(TrainRecord* record, const std::string& source) try {
  record->sources = SourceMap::from_markers(source, kWorkerChunkName);
  record->strays = find_stray_starts(source);
} catch (...) {  // no memory: the lines keep the whole text's names
}

// A worker starts: its record, with the end it receives on (to count what the train took) and
// the map of its source's lines, the think limit's watch and the message handler, which the
// worker then uses.
WorkerWatch on_started(lua_State* L, int32_t train_id, const WorkerEnds& ends,
                       const std::string& source) {
  TrainRecord* record = add_train_record(train_id);
  if (record == nullptr) return WorkerWatch{};  // this train goes unreported
  own_record = record;
  record->from_host = ends.from_host;
  record->started_at = monotonic_now();
  note_sources(record, source);
  watch_thinks(&record->watch);
  if (dev->no_jit) turn_compiler_off(L);
  hook_think_limit(L, &record->watch);
  if (!profile_folder.empty()) record->profile = profile_train(train_id, L, &record->sources);
  note_worker_globals(train_id, L);
  if (lua_cpcall(L, setup_train_state, nullptr) != 0) {
    lua_pop(L, 1);  // no memory: the train runs without a handler
    return WorkerWatch{record, 0};
  }
  push_from_registry(L, &handler_key);
  return WorkerWatch{record, lua_gettop(L)};
}

void on_load_failed(void* train, lua_State* L, const std::string& source) try {
  auto* record = static_cast<TrainRecord*>(train);
  if (record == nullptr) return;
  std::lock_guard<std::mutex> guard(record->mutex);
  ++record->errors;
  record->state = "did not load";
  std::string hint;
  if (looks_like_file_name(source)) {
    hint = std::string(kIndent) + "hint: the source \"" + source +
           "\" looks like a file name; InitializeTrain takes the script's text: read the file "
           "and pass what it holds\n";
  }
  print_report(train_label(*record) + ": the script does not load, the worker has ended", L, false,
               hint, true);
} catch (...) {  // no memory for the report
}

void on_run_failed(void* train, lua_State* L) try {
  auto* record = static_cast<TrainRecord*>(train);
  if (record == nullptr) return;
  std::lock_guard<std::mutex> guard(record->mutex);
  ++record->errors;
  record->state = "failed at the top level";
  print_report(train_label(*record) + ": error in the top-level run, the worker has ended", L,
               false);
} catch (...) {
}

void on_tick_begins(void* train) {
  auto* record = static_cast<TrainRecord*>(train);
  if (record == nullptr) return;
  record->tick_start = monotonic_now();
  record->tick_cpu_start = thread_cpu_nanoseconds();
  think_begins(&record->watch);
  profile_tick_begins(record->profile);  // last: it lets samples come
}

// A Think longer than the tick interval or a frame, once per train, at Think's definition.
void check_think_pace(TrainRecord* record, lua_State* L, int64_t cpu) try {
  ThinkPace pace;
  pace.interval_ms = tick_interval();
  pace.interval_from = "SetFPSSimulation";
  pace.frame_seconds = dev->frame_seconds;
  pace.frame_from = dev->frame_from;
  const std::string text = record->slow_thinks.note(
      static_cast<double>(cpu) / static_cast<double>(kNanosecondsPerSecond), pace);
  if (text.empty()) return;
  lua_Debug ar{};
  std::string where;
  if (find_think_definition(L, &ar)) {
    where = chunk_place(record->sources, ar.source, ar.linedefined) + ": ";
  }
  print_line(train_label(*record) + ": " + where + "warning: " + text);
} catch (...) {  // no memory for the warning
}

void on_run_begins(void* train) {
  auto* record = static_cast<TrainRecord*>(train);
  if (record != nullptr) top_level_begins(&record->watch);
}

// The train's memory at the end of a tick or of the top-level run, and the warning when what it
// keeps keeps growing; the record's mutex is held.
void note_train_memory(TrainRecord* record, lua_State* L) {
  const double age = elapsed_seconds(record->started_at, monotonic_now());
  const std::string growth = note_memory(&record->memory, read_memory(L), kept_memory(), age);
  if (!growth.empty() && !record->closed) print_line(train_label(*record) + ": " + growth);
}

void on_run_ended(void* train, lua_State* L) {
  auto* record = static_cast<TrainRecord*>(train);
  if (record == nullptr) return;
  top_level_ended(&record->watch);
  try {
    std::lock_guard<std::mutex> guard(record->mutex);
    note_train_memory(record, L);
  } catch (...) {
  }
}

// The name of the first parameter of the global Think, looked up without metamethods, when it is
// a Lua function that names one other than "_"; under lua_cpcall, as the name may have to be
// made. LuaJIT gives a Lua function's parameter names with a null lua_Debug, as Lua 5.2 does.
struct ParameterName {
  char text[64];
};

int find_time_parameter(lua_State* L) {
  auto* name = static_cast<ParameterName*>(lua_touserdata(L, 1));
  lua_pushliteral(L, "Think");
  lua_rawget(L, LUA_GLOBALSINDEX);
  if (!lua_isfunction(L, -1) || lua_iscfunction(L, -1)) return 0;
  const char* parameter = lua_getlocal(L, nullptr, 1);
  if (parameter != nullptr && std::strcmp(parameter, "_") != 0) {
    std::snprintf(name->text, sizeof name->text, "%s", parameter);
  }
  return 0;
}

// What a train is told once per process, at the end of one of its ticks: that the host never
// published the time its Think takes, and that it draws from the seed another train draws from.
// No lock held.
void tell_once_per_process(TrainRecord* record, lua_State* L, uint64_t tick) {
  if (!record->time_looked_at && tick >= kTicksBeforeNoTime &&
      !time_published.load(std::memory_order_relaxed) &&
      !no_time_told.load(std::memory_order_relaxed) &&
      elapsed_seconds(record->started_at, monotonic_now()) >= kSecondsBeforeNoTime) {
    record->time_looked_at = true;  // once per train: a Think that takes no time stays quiet
    ParameterName parameter{};
    if (lua_cpcall(L, find_time_parameter, &parameter) != 0) lua_pop(L, 1);
    if (parameter.text[0] != '\0' && !no_time_told.exchange(true, std::memory_order_relaxed)) {
      print_line(train_label(*record) + ": " + describe_no_time(parameter.text));
    }
  }
  if (!record->unseeded_noted && drew_unseeded_random()) {
    record->unseeded_noted = true;
    const std::optional<int32_t> other = note_unseeded(record, record->id);
    if (other && !unseeded_told.exchange(true, std::memory_order_relaxed)) {
      print_line(train_label(*record) + ": " +
                 describe_unseeded_random("train " + std::to_string(*other)) + " (told once)");
    }
  }
}

// Whether the global Think is not a function, looked at without metamethods; under lua_cpcall,
// as the name may have to be made.
int find_missing_think(lua_State* L) {
  auto* type = static_cast<const char**>(lua_touserdata(L, 1));
  lua_pushliteral(L, "Think");
  lua_rawget(L, LUA_GLOBALSINDEX);
  const int type_code = lua_type(L, -1);  // tables and userdata may have __call
  if (type_code != LUA_TFUNCTION && type_code != LUA_TTABLE && type_code != LUA_TUSERDATA) {
    *type = luaL_typename(L, -1);  // a static string
  }
  return 0;
}

// The type of the global Think when it cannot be called, else null.
const char* think_missing(lua_State* L) {
  const char* type = nullptr;
  if (lua_cpcall(L, find_missing_think, &type) != 0) lua_pop(L, 1);
  return type;
}

std::string error_text(lua_State* L) {
  size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);  // the handler made it a string
  return text != nullptr ? error_message(text, length) : std::string();
}

void on_tick_ended(void* train, lua_State* L, int status) {
  auto* record = static_cast<TrainRecord*>(train);
  if (record == nullptr) return;
  const double seconds = elapsed_seconds(record->tick_start, monotonic_now());
  const int64_t cpu = thread_cpu_nanoseconds() - record->tick_cpu_start;
  profile_tick_ended(record->profile);
  check_think_pace(record, L, cpu);
  const uint64_t tick = record->watch.tick.load(std::memory_order_relaxed);  // own counter
  const MessageReceiver* receiver = record->from_host;
  const uint32_t received = receiver != nullptr ? receiver->received_count() : 0;
  const char* missing = status != 0 ? think_missing(L) : nullptr;
  for (const std::string& line : note_script_globals(L, tick, record->sources)) print_line(line);
  try {
    tell_once_per_process(record, L, tick);
    std::lock_guard<std::mutex> guard(record->mutex);
    note_train_memory(record, L);
    record->think_seconds.push_back(seconds);
    if (receiver != nullptr) {
      record->worker_counts = true;
      record->received_by_train = received;
    }
    if (record->closed) {
      think_ended(&record->watch);
      return;
    }
    std::string summary;
    if (status == 0) {
      record->fold.end_run(&summary);
      think_ended(&record->watch);
      if (!summary.empty()) print_line("train " + std::to_string(record->id) + ": " + summary);
      return;
    }
    ++record->errors;
    if (missing != nullptr) {
      if (!record->missing_think_shown) {
        record->missing_think_shown = true;
        print_line(train_label(*record) + ": no global function Think (it is " +
                   (std::strcmp(missing, "nil") == 0 ? "nil" : std::string("a ") + missing) +
                   "): every tick fails (shown once)");
      }
    } else if (!record->fold.repeats(error_text(L), tick, &summary)) {
      if (!summary.empty()) print_line("train " + std::to_string(record->id) + ": " + summary);
      print_report(train_label(*record) + ": error in Think", L, true);
    }
  } catch (...) {  // no memory for the record: the tick goes uncounted
  }
  think_ended(&record->watch);
}

void on_ended(void* train) try {
  free_dlerror_message();
  auto* record = static_cast<TrainRecord*>(train);
  if (record == nullptr) return;
  profile_train_ended(record->profile);
  forget_seeds(record);
  std::lock_guard<std::mutex> guard(record->mutex);
  std::string summary;
  record->fold.end_run(&summary);
  if (!summary.empty() && !record->closed) {
    print_line("train " + std::to_string(record->id) + ": " + summary);
  }
  if (std::strcmp(record->state, "running") == 0) record->state = "stopped";
} catch (...) {
}

std::string limit_text() {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", dev->think_limit);
  return text;
}

// The think limit's report, on the train's thread or the watchdog's.
void report_overrun(void* owner, uint64_t tick, const char* source, int line) try {
  auto* record = static_cast<TrainRecord*>(owner);
  std::string text =
      "train " + std::to_string(record->id) +
      (tick == 0 ? ": the top-level run has not returned after "
                 : ", tick " + std::to_string(tick) + ": Think has not returned after ") +
      limit_text() + ", ";
  if (source != nullptr) {
    text += "at " + chunk_place(record->sources, source, line);
  } else {
    text += unknown_line_text(dev->no_jit);
  }
  if (tick == 0) text += ": the train does not tick until it returns";
  print_line(text);
} catch (...) {
}

void on_deinitialize(int32_t id, const MessageSender& to_worker,
                     const MessageReceiver& from_worker) try {
  forget_seeds(deinitialize_train_record(id, to_worker, from_worker));
} catch (...) {  // the lock failed: the table shows less
}

// A place as the protocol watch names it in a text: a train's line with its train.
std::string protocol_place(lua_State* L, bool bare) {
  lua_Debug ar{};
  if (!find_script_line(L, 1, &ar)) return std::string();
  const TrainRecord* record = own_record;
  const SourceMap plain;
  std::string place =
      chunk_place(record != nullptr ? record->sources : plain, ar.source, ar.currentline);
  if (!bare && record != nullptr) place += " of train " + std::to_string(record->id);
  return place;
}

// A warning at a place of this thread's side that the watch recorded earlier, once per place.
void warn_at_recorded(const std::string& place, const std::string& kind, const std::string& text) {
  TrainRecord* record = own_record;
  const std::string key = (record != nullptr ? std::to_string(record->id) + " " : "") + place;
  if (!dev->places.first_time(key.c_str(), 0, kind)) return;
  print_line((record != nullptr ? train_label(*record) + ": " : "") + place + ": warning: " + text);
}

void count_dropped_unread(bool on_host, int32_t train) try {
  if (on_host) {
    count_unread_by_host(train);
  } else if (TrainRecord* record = own_record) {
    count_unread_by_train(record);
  }
} catch (...) {  // the lock failed: the table shows less
}

const ProtocolTool kDevProtocol = {protocol_place, warn_at, warn_at_recorded, count_dropped_unread};

// Host.WatchedMessages(), a test aid: how many messages the protocol watch holds a record of.
int dev_watched_messages(lua_State* L) {
  lua_pushnumber(L, static_cast<lua_Number>(watched_messages()));
  return 1;
}

void on_time_published(lua_State* /*L*/, double /*time*/) {
  time_published.store(true, std::memory_order_relaxed);
}

const WorkerHooks kDevWorkerHooks = {on_started,     on_load_failed, on_run_failed, on_tick_begins,
                                     on_tick_ended,  on_ended,       on_run_begins, on_run_ended};

// Writes each train's profile files and prints what the samples found.
void print_profiles() {
  for (const std::string& line : write_profiles(close_profiling(), profile_folder)) {
    const bool indented = line[0] == ' ';
    std::fprintf(stderr, "%s%s%s\n", indented ? "" : kProgram, indented ? "" : ": ", line.c_str());
  }
}

// The development mode's hooks: every one there is.
ToolHooks make_dev_hooks() {
  ToolHooks hooks{};
  hooks.refused = watch_refusal;
  hooks.inexact_write = warn_of_inexact_write;
  hooks.worker = &kDevWorkerHooks;
  hooks.host_slip = warn_of_host_slip;
  hooks.deinitializing = on_deinitialize;
  hooks.coarse_time = warn_of_coarse_time;
  hooks.interval_set = warn_of_interval;
  hooks.affinity_set = warn_of_affinity;
  hooks.time_published = on_time_published;
  hooks.send_with_id = warn_of_send_with_id;
  hooks.message_bytes = count_message_bytes;
  hooks.message_event = watch_message_event;
  hooks.unreceived = forget_message_bytes;
  return hooks;
}

const ToolHooks kDevHooks = make_dev_hooks();

}  // namespace

bool begin_dev_profile(const char* folder) {
  std::string problem;
  if (!begin_profiles(folder, &problem)) {
    std::fprintf(stderr, "%s: --profile: %s\n", kProgram, problem.c_str());
    return false;
  }
  profile_folder = folder;
  return true;
}

void set_dev_frame_rate(double fps) { frames_per_second = fps; }

bool begin_dev_report(double think_limit, bool no_jit) {
  dev = new DevState;
  dev->think_limit = think_limit;
  dev->no_jit = no_jit;
  if (frames_per_second > 0) {
    char from[64];
    std::snprintf(from, sizeof from, "at %g frames per second, --fps", frames_per_second);
    dev->frame_seconds = 1 / frames_per_second;
    dev->frame_from = from;
  }
  remember_start_cpus();
  if (!start_think_limit(think_limit, report_overrun)) return false;
  set_place_warning(warn_at);
  set_protocol_tool(&kDevProtocol);
  set_tool_hooks(&kDevHooks);
  return true;
}

int open_linked_module(lua_State* L) {
  open_module_table(L);
  lua_getfield(L, LUA_GLOBALSINDEX, "Host");
  if (lua_istable(L, -1)) {
    lua_pushcfunction(L, dev_watched_messages);
    lua_setfield(L, -2, "WatchedMessages");
  }
  lua_pop(L, 1);
  return 0;
}

int close_linked_module(lua_State* /*L*/) { return 0; }

std::string dev_host_error_hints(const char* text, size_t length) {
  ErrorScene scene;
  scene.refused_read = refused_read_place();
  scene.refused_method = refused_read_method();
  return error_hints(text, length, kIndent, false) + scene_hints(text, length, scene, kIndent);
}

void dev_after_frame() {
  static int64_t next_look = 0;
  const int64_t now = monotonic_nanoseconds();
  if (now < next_look) return;
  next_look = now + kQueueLookPause;
  try {
    for (const std::string& line : growing_queue_lines()) print_line(line);
  } catch (...) {  // no memory for the lines: told at a later look
  }
}

void end_dev_report() {
  try {
    for (const std::string& line : growing_queue_lines()) print_line(line);
    for (const std::string& line : close_train_records()) print_line(line);
  } catch (...) {
  }
  print_train_table();
  if (!profile_folder.empty()) print_profiles();
  reports_closed.store(true, std::memory_order_relaxed);
}

}  // namespace drz
