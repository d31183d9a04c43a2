/*
 * Shapes script errors and warnings into report text and holds back those already shown: ErrorFold
 * by comparing each message with the one before, PlaceSet by chunk, line and kind. The describe
 * functions make a warning's text, the kind functions a key without changing values.
 * watch_relative_requires stores one warning for the whole process and puts a searcher into one
 * state; a later require there runs the searcher, which tries package.path in order and may call
 * the warning.
 */
#include "host/report/script_report_lua.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <lua.hpp>

#include "host/report/numbers.h"
#include "trains/worker_lua.h"

namespace drz {

namespace {

// The short source name that Lua gives the worker's chunk: [string "sv_drezinator_v3.lua"].
constexpr char kChunkOpen[] = "[string \"";
constexpr char kChunkClose[] = "\"]";
constexpr char kTracebackHeading[] = "\nstack traceback:";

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

// The length of a traceback without its last line when that is a C function; without the heading
// too when no line is left under it.
size_t without_caller(const char* text, size_t length) {
  constexpr char kCaller[] = "\n\t[C]: ";
  const char* last = static_cast<const char*>(memrchr(text, '\n', length));
  if (last == nullptr || std::strncmp(last, kCaller, sizeof kCaller - 1) != 0) return length;
  length = static_cast<size_t>(last - text);
  const size_t heading = sizeof kTracebackHeading - 1;
  if (length >= heading && std::memcmp(text + length - heading, kTracebackHeading, heading) == 0) {
    length -= heading;
  }
  return length;
}

// Appends text with its line breaks followed by the indent.
void append_indented(std::string* out, const char* text, size_t length, const char* indent) {
  const char* end = text + length;
  while (text < end) {
    const char* newline = static_cast<const char*>(std::memchr(text, '\n', end - text));
    const char* stop = newline != nullptr ? newline + 1 : end;
    out->append(text, static_cast<size_t>(stop - text));
    if (newline != nullptr) *out += indent;
    text = stop;
  }
}

// The relative entry of the path that finds the module's file first, if the first entry that
// finds one is relative; its file name in `file`.
bool found_only_relative(const char* path, const char* module, std::string* file) {
  std::string name(module);
  for (char& c : name) {
    if (c == '.') c = '/';
  }
  const char* entry = path;
  while (*entry != '\0') {
    const char* end = std::strchr(entry, ';');
    if (end == nullptr) end = entry + std::strlen(entry);
    std::string candidate;
    for (const char* c = entry; c < end; ++c) {
      if (*c == '?') {
        candidate += name;
      } else {
        candidate += *c;
      }
    }
    // An empty entry names no file. A question mark is left here only if the module's name has
    // one, since those of the entry were replaced.
    if (!candidate.empty() && candidate.find('?') == std::string::npos) {
      if (std::FILE* f = std::fopen(candidate.c_str(), "r")) {
        std::fclose(f);
        // The first hit decides: with /x/?.lua before ./?.lua and the module in both, the absolute
        // file wins and there is nothing to warn of.
        if (candidate[0] == '/') return false;
        *file = candidate;
        return true;
      }
    }
    entry = *end == ';' ? end + 1 : end;
  }
  return false;
}

// Where the searchers report; every tool sets the same one for all its states.
std::atomic<RelativeRequireWarning> relative_warning{nullptr};

// The searcher: warns, finds nothing. Reads its arguments before anything with a destructor
// exists, and calls the warning, which must not raise, with nothing alive.
int relative_require_searcher(lua_State* L) {
  const char* module = lua_tostring(L, 1);
  // No result counts as nil for require, which then goes on to the next searcher, so an early
  // return does not disturb the loading.
  if (module == nullptr) return 0;
  lua_getfield(L, LUA_GLOBALSINDEX, "package");
  if (!lua_istable(L, -1)) return 0;
  lua_getfield(L, -1, "path");
  const char* path = lua_tostring(L, -1);
  if (path == nullptr) return 0;
  // A plain array outlives the string that found the file, so no destructor is pending when the
  // warning runs. A path over 511 characters is cut, and an empty one means no hit.
  char file[512];
  file[0] = '\0';
  try {
    std::string found;
    if (found_only_relative(path, module, &found)) {
      std::snprintf(file, sizeof file, "%s", found.c_str());
    }
  } catch (...) {  // no memory for the names: no warning
  }
  const RelativeRequireWarning warn = relative_warning.load(std::memory_order_relaxed);
  if (file[0] != '\0' && warn != nullptr) warn(L, module, file);
  return 0;
}

}  // namespace

void append_script_text(std::string* out, const char* text, size_t length,
                        const std::string& chunk_name, const char* indent, bool drop_caller) {
  if (drop_caller) length = without_caller(text, length);
  char pattern[sizeof kChunkOpen + sizeof kWorkerChunkName + sizeof kChunkClose];
  const int pattern_length =
      std::snprintf(pattern, sizeof pattern, "%s%s%s", kChunkOpen, kWorkerChunkName, kChunkClose);
  const char* end = text + length;
  // Each match splits the text: the part before it is indented, chunk_name goes in as it is, and
  // the search goes on behind the match.
  while (text < end) {
    const void* found =
        memmem(text, static_cast<size_t>(end - text), pattern, static_cast<size_t>(pattern_length));
    const char* stop = found != nullptr ? static_cast<const char*>(found) : end;
    append_indented(out, text, static_cast<size_t>(stop - text), indent);
    if (found == nullptr) break;
    *out += chunk_name;
    text = stop + pattern_length;
  }
}

std::string error_message(const char* text, size_t length) {
  const void* heading = memmem(text, length, kTracebackHeading, sizeof kTracebackHeading - 1);
  return std::string(text, heading != nullptr ? static_cast<const char*>(heading) : text + length);
}

// Only consecutive equal messages fold. With the same error at ticks 5, 6 and 7, the first call
// opens the run and returns false; the next two return true and leave count_ 2, first_ 6 and last_
// 7. A different message then closes that run into summary before it opens its own.
bool ErrorFold::repeats(const std::string& message, uint64_t tick, std::string* summary) {
  if (open_ && message == message_) {
    if (count_ == 0) first_ = tick;
    ++count_;
    last_ = tick;
    return true;
  }
  end_run(summary);
  open_ = true;
  message_ = message;
  return false;
}

// A lone error ends without a summary, as nothing was counted. message_ stays, but with open_
// false the same text later starts a new run and is shown again.
void ErrorFold::end_run(std::string* summary) {
  if (open_ && count_ > 0) {
    *summary = "the same error on " + grouped(count_) + (count_ == 1 ? " tick, " : " ticks, ") +
               grouped(first_);
    if (last_ != first_) *summary += " to " + grouped(last_);
  }
  open_ = false;
  count_ = 0;
}

// Search and insert share one lock, so of two threads with the same place just one gets true.
// Places are never removed, so kind should not hold values that change with every tick.
bool PlaceSet::first_time(const char* chunk, int line, const std::string& kind) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const Place& p : places_) {
    if (p.line == line && p.kind == kind && p.chunk == chunk) return false;
  }
  places_.push_back(Place{chunk, line, kind});
  return true;
}

// Level 0 is the running function and higher levels are its callers. A C function has currentline
// -1 and is passed over. Use ar only when the result is true.
bool find_script_line(lua_State* L, int level, lua_Debug* ar) {
  for (; lua_getstack(L, level, ar) != 0; ++level) {
    lua_getinfo(L, "Sl", ar);
    if (ar->currentline > 0) return true;
  }
  return false;
}

const char* source_name(const char* source, const char* worker_name) {
  if (std::strcmp(source, kWorkerChunkName) == 0) return worker_name;
  return source[0] == '@' || source[0] == '=' ? source + 1 : source;
}

std::string describe_refusal(const TypedRefusal& refusal) {
  if (refusal.method != nullptr) {
    return std::string(refusal.method) + " on a message that was sent and holds no bytes";
  }
  const ScalarNames& names = kScalarNames[static_cast<size_t>(refusal.type)];
  const std::string method = refusal.write ? names.write : names.read;
  if (refusal.emptied) return method + " refused: the message was sent and holds no bytes";
  // ReadInt32 at position 2 gives 2 + 4 + 1, so at least 7 bytes. The sum is made in 64 bits so
  // that a position near the 32-bit limit does not wrap.
  return method + " refused: position " + std::to_string(refusal.position) + " + " +
         std::to_string(names.width) + (names.width == 1 ? " byte" : " bytes") +
         " needs a message of at least " +
         std::to_string(static_cast<uint64_t>(refusal.position) + names.width + 1) +
         " bytes, this one has " + std::to_string(refusal.size);
}

// The suffix keeps an emptied message and a short one apart at one line. Position and size are
// left out, as each new value would make a new place for PlaceSet.
std::string refusal_kind(const TypedRefusal& refusal) {
  if (refusal.method != nullptr) return refusal.method;
  const ScalarNames& names = kScalarNames[static_cast<size_t>(refusal.type)];
  return std::string(refusal.write ? names.write : names.read) + (refusal.emptied ? " e" : " r");
}

std::string describe_relative_require(const char* module, const char* file) {
  return std::string("require(\"") + module + "\") finds " + file +
         " only through a relative entry of package.path: a server's current directory is its "
         "own, and the train fails there";
}

std::string relative_require_kind(const char* module) { return std::string("require ") + module; }

// Leaves the stack as it found it on each path. Every successful call adds another searcher, so
// call it once per state.
void watch_relative_requires(lua_State* L, RelativeRequireWarning warn) {
  lua_getfield(L, LUA_GLOBALSINDEX, "package");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_getfield(L, -1, "loaders");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 2);
    return;
  }
  relative_warning.store(warn, std::memory_order_relaxed);
  lua_pushcclosure(L, relative_require_searcher, 0);
  const int loaders = lua_gettop(L) - 1;
  const int count = static_cast<int>(lua_objlen(L, loaders));
  // Runs from the top down so that no entry is overwritten before it is moved: with four loaders,
  // 4 goes to 5, 3 to 4 and 2 to 3. Entry 1, which serves package.preload, stays first, so
  // preloaded modules bring no warning.
  for (int i = count; i >= 2; --i) {  // make room at 2, before the Lua file searcher
    lua_rawgeti(L, loaders, i);
    lua_rawseti(L, loaders, i + 1);
  }
  lua_rawseti(L, loaders, 2);
  lua_pop(L, 2);
}

void free_dlerror_message() {
  dlerror();  // the message, if any
  dlerror();  // and the buffer it was in
}

}  // namespace drz
