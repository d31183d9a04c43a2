// Errors and warnings of drezinator-host --check, printed to stderr as they happen. The train's
// chunk is named by the script's path instead of the worker's chunk name.
#include "check_report_lua.h"

#include <cstdio>
#include <cstring>

#include "messaging/message_lua.h"
#include "trains/worker_lua.h"

namespace drz {

namespace {

constexpr const char kProgram[] = "drezinator-host";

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
  char chunk[LUA_IDSIZE];
  int line;
  Scalar type;
  bool write;
  bool emptied;
};

constexpr size_t kWarningPlaces = 64;

// What the reports need, set before the checking thread starts; only that thread uses it then.
struct ReportState {
  const CheckSettings* settings = nullptr;
  CheckReport* report = nullptr;
  WarningPlace places[kWarningPlaces];
  size_t place_count = 0;
};

ReportState state;

// The short source name that Lua gives the worker's chunk: [string "sv_drezinator_v3.lua"].
constexpr char kChunkOpen[] = "[string \"";
constexpr char kChunkClose[] = "\"]";

// Writes text to stderr with every short name of the worker's chunk replaced by the script's path.
void print_mapped(const char* text, size_t length) {
  char pattern[sizeof kChunkOpen + sizeof kWorkerChunkName + sizeof kChunkClose];
  const int pattern_length =
      std::snprintf(pattern, sizeof pattern, "%s%s%s", kChunkOpen, kWorkerChunkName, kChunkClose);
  const std::string& path = state.settings->train_path;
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
// that made the call, which is no part of the script; without the heading too when no line is
// left under it.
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

// Whether the place was warned about already; if not, it is remembered while there is room.
bool seen_before(const char* chunk, int line, const TypedRefusal& refusal) {
  for (size_t i = 0; i < state.place_count; ++i) {
    const WarningPlace& p = state.places[i];
    if (p.line == line && p.type == refusal.type && p.write == refusal.write &&
        p.emptied == refusal.emptied && std::strcmp(p.chunk, chunk) == 0) {
      return true;
    }
  }
  if (state.place_count < kWarningPlaces) {
    WarningPlace& p = state.places[state.place_count++];
    std::snprintf(p.chunk, sizeof p.chunk, "%s", chunk);
    p.line = line;
    p.type = refusal.type;
    p.write = refusal.write;
    p.emptied = refusal.emptied;
  }
  return false;
}

// The refusal observer: prints a typed refusal of either state with the line of its nearest Lua
// caller, each place once.
void warn_refusal(lua_State* L, const TypedRefusal& refusal) {
  ++state.report->warnings;
  lua_Debug ar{};
  bool found = false;
  for (int level = 1; !found && lua_getstack(L, level, &ar) != 0; ++level) {
    lua_getinfo(L, "Sl", &ar);
    found = ar.currentline > 0;
  }
  const int line = found ? ar.currentline : 0;
  const char* chunk = found ? ar.short_src : "?";  // shorter than LUA_IDSIZE
  if (seen_before(chunk, line, refusal)) return;
  ++state.report->warning_places;
  const char* where = found && std::strcmp(ar.source, kWorkerChunkName) == 0
                          ? state.settings->train_path.c_str()
                          : chunk;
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

void begin_check_report(const CheckSettings& settings, CheckReport& report) {
  state.settings = &settings;
  state.report = &report;
  state.place_count = 0;
  set_refusal_observer(warn_refusal);
}

void end_check_report() {
  set_refusal_observer(nullptr);
  state.settings = nullptr;
  state.report = nullptr;
}

void report_error(lua_State* L, const std::string& what, uint32_t tick) {
  std::fflush(stdout);  // what the scripts printed comes first
  if (tick > 0) {
    std::fprintf(stderr, "%s: %s, tick %u of %u:\n", kProgram, what.c_str(),
                 static_cast<unsigned>(tick), static_cast<unsigned>(state.settings->ticks));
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
  ++state.report->errors;
}

void report_problem(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
  ++state.report->errors;
}

}  // namespace drz
