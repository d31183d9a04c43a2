// Errors and warnings of drezinator-host --check, printed to stderr as they happen. The train's
// chunk is named by the script's path instead of the worker's chunk name.
#include "host/check/report_lua.h"

#include <cstdio>
#include <cstring>

#include "common/tool_hooks.h"
#include "host/protocol/message_watch_lua.h"
#include "host/report/call_watch_lua.h"
#include "host/report/cpu_sets.h"
#include "host/report/error_fold.h"
#include "host/report/hints.h"
#include "host/report/places_lua.h"
#include "host/report/program.h"
#include "host/report/require_watch_lua.h"
#include "host/report/script_text.h"
#include "host/report/source_map.h"
#include "host/report/think_pace.h"
#include "host/report/warn_hooks_lua.h"
#include "messaging/message_lua.h"
#include "trains/worker_lua.h"

namespace drz {

namespace {

// What the reports need, set before the checking thread starts; only that thread uses it then,
// apart from the warning counters, which a train's Think past the limit may still raise while
// the summary is printed.
struct ReportState {
  const CheckSettings* settings = nullptr;
  CheckReport* report = nullptr;
  PlaceSet* places = nullptr;
  ErrorFold fold;
  SlowThinks slow_thinks;
};

ReportState state;

// A warning at the line of the nearest Lua caller, once per place; the train's chunk is named by
// its path.
void warn_at(lua_State* L, const std::string& kind, const std::string& text) {
  state.report->warnings.fetch_add(1, std::memory_order_relaxed);
  lua_Debug ar{};
  const bool found = find_script_line(L, 1, &ar);
  const int line = found ? ar.currentline : 0;
  const char* chunk = found ? ar.short_src : "?";
  if (!state.places->first_time(chunk, line, kind)) return;
  state.report->warning_places.fetch_add(1, std::memory_order_relaxed);
  const std::string where = found && std::strcmp(ar.source, kWorkerChunkName) == 0
                                ? state.settings->sources.where(line)
                                : std::string(chunk) + ":" + std::to_string(line);
  std::fflush(stdout);
  std::fprintf(stderr, "%s: warning: %s\n", where.c_str(), text.c_str());
}

// A place as the protocol watch names it in a text: a line of the train's chunk by its file and
// line.
std::string protocol_place(lua_State* L, bool /*bare*/) {
  lua_Debug ar{};
  if (!find_script_line(L, 1, &ar)) return std::string();
  if (std::strcmp(ar.source, kWorkerChunkName) == 0) {
    return state.settings->sources.where(ar.currentline);
  }
  return std::string(ar.short_src) + ":" + std::to_string(ar.currentline);
}

// A warning at a place that the watch recorded earlier, once per place.
void warn_at_recorded(const std::string& place, const std::string& kind, const std::string& text) {
  state.report->warnings.fetch_add(1, std::memory_order_relaxed);
  if (!state.places->first_time(place.c_str(), 0, kind)) return;
  state.report->warning_places.fetch_add(1, std::memory_order_relaxed);
  std::fflush(stdout);
  std::fprintf(stderr, "%s: warning: %s\n", place.c_str(), text.c_str());
}

const ProtocolTool kCheckProtocol = {protocol_place, warn_at, warn_at_recorded, nullptr};

// The checker's hooks: what the messages of either state let pass, the train's calls that do
// not do what was meant, and what the feed and the train read of each other's writes.
ToolHooks make_check_hooks() {
  ToolHooks hooks{};
  hooks.refused = watch_refusal;
  hooks.inexact_write = warn_of_inexact_write;
  hooks.affinity_set = warn_of_affinity;
  hooks.send_with_id = warn_of_send_with_id;
  hooks.message_event = watch_message_event;
  hooks.unreceived = forget_message_bytes;
  return hooks;
}

const ToolHooks kCheckHooks = make_check_hooks();

// Prints the line that ends a run of repeated errors, if there is one.
void print_fold(const std::string& summary) {
  if (summary.empty()) return;
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", kProgram, summary.c_str());
}

}  // namespace

void begin_check_report(const CheckSettings& settings, CheckReport& report) {
  state.settings = &settings;
  state.report = &report;
  state.places = new PlaceSet;  // kept: a train past its limit may still warn
  state.fold = ErrorFold();
  state.slow_thinks = SlowThinks();
  remember_start_cpus();
  set_place_warning(warn_at);
  set_protocol_tool(&kCheckProtocol);
  set_tool_hooks(&kCheckHooks);
}

void end_check_report() {
  std::string summary;
  state.fold.end_run(&summary);
  print_fold(summary);
}

void watch_train_requires(lua_State* L) { watch_relative_requires(L, warn_of_relative_require); }

void report_error(lua_State* L, const std::string& what, uint32_t tick, bool in_train,
                  bool load_error) {
  ++state.report->errors;
  size_t length = 0;
  const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &length) : nullptr;
  if (tick > 0 && text != nullptr) {
    std::string summary;
    const bool folded = state.fold.repeats(error_message(text, length), tick, &summary);
    print_fold(summary);
    if (folded) {
      lua_pop(L, 1);
      return;
    }
  }
  std::fflush(stdout);  // what the scripts printed comes first
  if (tick > 0) {
    std::fprintf(stderr, "%s: %s, tick %u of %u:\n", kProgram, what.c_str(),
                 static_cast<unsigned>(tick), static_cast<unsigned>(state.settings->ticks));
  } else {
    std::fprintf(stderr, "%s: %s:\n", kProgram, what.c_str());
  }
  std::string shown;
  if (text != nullptr) {
    append_script_text(&shown, text, length, state.settings->sources, "", tick > 0);
    shown += '\n';
    shown += error_hints(text, length, "", in_train);
    ErrorScene scene;
    scene.in_train = in_train;
    scene.load_error = load_error;
    scene.map = &state.settings->sources;
    scene.strays = &state.settings->strays;
    scene.refused_read = refused_read_place();
    scene.refused_method = refused_read_method();
    shown += scene_hints(text, length, scene, "");
  } else {
    shown = "(error object is not a string)\n";
  }
  std::fputs(shown.c_str(), stderr);
  lua_pop(L, 1);
}

void report_tick_ok() {
  std::string summary;
  state.fold.end_run(&summary);
  print_fold(summary);
}

void report_think_pace(lua_State* L, int64_t cpu_nanoseconds, uint32_t tick) {
  ThinkPace pace;
  pace.interval_ms = state.settings->interval;
  pace.interval_from = "--interval";
  pace.frame_seconds = 1 / kDefaultFramesPerSecond;
  pace.frame_from = "at 66 frames per second, as --dev runs by default";
  const std::string text = state.slow_thinks.note(static_cast<double>(cpu_nanoseconds) / 1e9, pace);
  if (text.empty()) return;
  state.report->warnings.fetch_add(1, std::memory_order_relaxed);
  state.report->warning_places.fetch_add(1, std::memory_order_relaxed);
  lua_Debug ar{};
  std::string where = state.settings->train_path;
  if (find_think_definition(L, &ar)) {
    where = chunk_place(state.settings->sources, ar.source, ar.linedefined);
  }
  std::fflush(stdout);
  std::fprintf(stderr, "%s: warning: tick %u: %s\n", where.c_str(), static_cast<unsigned>(tick),
               text.c_str());
}

void report_problem(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
  ++state.report->errors;
}

void report_script_warning(const std::string& text) {
  state.report->warnings.fetch_add(1, std::memory_order_relaxed);
  state.report->warning_places.fetch_add(1, std::memory_order_relaxed);
  std::fflush(stdout);
  std::fprintf(stderr, "%s: warning: %s\n", state.settings->train_path.c_str(), text.c_str());
}

}  // namespace drz
