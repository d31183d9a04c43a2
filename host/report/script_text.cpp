#include "host/report/script_text.h"

#include <cstdio>
#include <cstring>

#include "host/report/source_map.h"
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

// The short source name of the worker's chunk, [string "sv_drezinator_v3.lua"].
struct ChunkPattern {
  char text[sizeof kChunkOpen + sizeof kWorkerChunkName + sizeof kChunkClose];
  size_t length;
};

ChunkPattern chunk_pattern() {
  ChunkPattern pattern{};
  const int length = std::snprintf(pattern.text, sizeof pattern.text, "%s%s%s", kChunkOpen,
                                   kWorkerChunkName, kChunkClose);
  pattern.length = static_cast<size_t>(length);
  return pattern;
}

const char* find_chunk(const char* text, const char* end, const ChunkPattern& pattern) {
  return static_cast<const char*>(
      memmem(text, static_cast<size_t>(end - text), pattern.text, pattern.length));
}

// Reads the digits at `text` into `line`; returns what follows them, or `text` when there are
// none.
const char* read_digits(const char* text, const char* end, int* line) {
  const char* digit = text;
  long value = 0;
  while (digit < end && *digit >= '0' && *digit <= '9' && digit - text < 9) {
    value = value * 10 + (*digit - '0');
    ++digit;
  }
  if (digit != text) *line = static_cast<int>(value);
  return digit;
}

// Reads ":LINE" at `text` into `line`; returns what follows it, or `text` when there is none.
const char* read_line_number(const char* text, const char* end, int* line) {
  if (text >= end || *text != ':') return text;
  const char* after = read_digits(text + 1, end, line);
  return after == text + 1 ? text : after;
}

// In the rest of the line at `text`, the line of a block that a compile error names as left
// open, " at line N" of "(to close 'function' at line N)", named by `map`: as a line of the
// same file as the error's `place`, or with its file. Returns where the copy goes on.
const char* append_open_block(std::string* out, const char* text, const char* end,
                              const SourceMap& map, const ScriptPlace& place) {
  constexpr char kClose[] = "(to close ";
  constexpr char kAtLine[] = " at line ";
  const void* newline = std::memchr(text, '\n', static_cast<size_t>(end - text));
  const char* eol = newline != nullptr ? static_cast<const char*>(newline) : end;
  const void* close = memmem(text, static_cast<size_t>(eol - text), kClose, sizeof kClose - 1);
  if (close == nullptr) return text;
  const char* from = static_cast<const char*>(close);
  const void* found = memmem(from, static_cast<size_t>(eol - from), kAtLine, sizeof kAtLine - 1);
  if (found == nullptr) return text;
  const char* at = static_cast<const char*>(found);
  int line = 0;
  const char* digits = at + sizeof kAtLine - 1;
  const char* after = read_digits(digits, eol, &line);
  if (after == digits || after >= eol || *after != ')') return text;
  out->append(text, static_cast<size_t>(at - text));
  const ScriptPlace open = map.place(line);
  *out += open.file == place.file ? kAtLine + std::to_string(open.line)
                                  : " at " + *open.file + ":" + std::to_string(open.line);
  return after;
}

}  // namespace

void append_script_text(std::string* out, const char* text, size_t length,
                        const std::string& chunk_name, const char* indent, bool drop_caller) {
  append_script_text(out, text, length, SourceMap(chunk_name), indent, drop_caller);
}

void append_script_text(std::string* out, const char* text, size_t length, const SourceMap& map,
                        const char* indent, bool drop_caller) {
  if (drop_caller) length = without_caller(text, length);
  const ChunkPattern pattern = chunk_pattern();
  const char* end = text + length;
  while (text < end) {
    const char* found = find_chunk(text, end, pattern);
    const char* stop = found != nullptr ? found : end;
    append_indented(out, text, static_cast<size_t>(stop - text), indent);
    if (found == nullptr) break;
    text = stop + pattern.length;
    int line = 0;
    const char* after = read_line_number(text, end, &line);
    if (after == text) {
      *out += map.whole_name();
      continue;
    }
    const ScriptPlace place = map.place(line);
    *out += *place.file + ":" + std::to_string(place.line);
    text = after;
    if (map.has_parts()) text = append_open_block(out, text, end, map, place);
  }
}

int first_script_line(const char* text, size_t length) {
  const ChunkPattern pattern = chunk_pattern();
  const char* end = text + length;
  const char* found = find_chunk(text, end, pattern);
  if (found == nullptr) return 0;
  int line = 0;
  read_line_number(found + pattern.length, end, &line);
  return line;
}

std::string error_message(const char* text, size_t length) {
  const void* heading = memmem(text, length, kTracebackHeading, sizeof kTracebackHeading - 1);
  return std::string(text, heading != nullptr ? static_cast<const char*>(heading) : text + length);
}

}  // namespace drz
