#include "host/report/script_text.h"

#include <cstdio>
#include <cstring>

#include "trains/worker_lua.h"

namespace drz {

namespace {

// The short source name that Lua gives the worker's chunk: [string "sv_drezinator_v3.lua"].
constexpr char kChunkOpen[] = "[string \"";
constexpr char kChunkClose[] = "\"]";
constexpr char kTracebackHeading[] = "\nstack traceback:";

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

}  // namespace

void append_script_text(std::string* out, const char* text, size_t length,
                        const std::string& chunk_name, const char* indent, bool drop_caller) {
  if (drop_caller) length = without_caller(text, length);
  char pattern[sizeof kChunkOpen + sizeof kWorkerChunkName + sizeof kChunkClose];
  const int pattern_length =
      std::snprintf(pattern, sizeof pattern, "%s%s%s", kChunkOpen, kWorkerChunkName, kChunkClose);
  const char* end = text + length;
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

}  // namespace drz
