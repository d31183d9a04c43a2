/*
 * Traces a line of a joined script text back to the file and line its author wrote. A map is
 * filled either by from_markers, which scans a finished text for marker lines, or by repeated join
 * calls, which append the parts and count where the next one begins. Both add segments in
 * ascending order of first line, which the binary search in place relies on; where and chunk_place
 * turn its answer into text.
 */
#include "host/report/source_map.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "host/report/places_lua.h"
#include "trains/worker_lua.h"

namespace drz {

namespace {

const std::string worker_chunk_name(kWorkerChunkName);

bool is_break(char c) { return c == '\n' || c == '\r'; }

bool is_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int count_line_breaks(const char* text, size_t length) {
  int breaks = 0;
  for (size_t i = 0; i < length; ++i) {
    if (!is_break(text[i])) continue;
    // Two equal characters are two breaks: "\r\n\n" gives 2, the pair and then the lone "\n".
    if (i + 1 < length && is_break(text[i + 1]) && text[i + 1] != text[i]) ++i;  // a pair
    ++breaks;
  }
  return breaks;
}

SourceMap::SourceMap(std::string whole_name) : whole_name_(std::move(whole_name)) {}

const std::string& SourceMap::whole_name() const {
  return whole_name_.empty() ? worker_chunk_name : whole_name_;
}

SourceMap SourceMap::from_markers(const std::string& text, const std::string& whole_name) {
  SourceMap map(whole_name);
  const size_t marker_length = sizeof kFileMarker - 1;
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* counted = begin;  // lines are counted up to here
  int line = 1;
  for (const char* at = begin; at < end;) {
    const void* found = memmem(at, static_cast<size_t>(end - at), kFileMarker, marker_length);
    if (found == nullptr) break;
    const char* marker = static_cast<const char*>(found);
    at = marker + marker_length;
    if (marker != begin && !is_break(marker[-1])) continue;  // not at the start of a line
    const char* name = at;
    while (name < end && is_space(*name)) ++name;
    const char* name_end = name;
    while (name_end < end && !is_break(*name_end)) ++name_end;
    at = name_end;
    while (name_end > name && is_space(name_end[-1])) --name_end;
    if (name_end == name) continue;  // no file named
    // Counting goes on from the last accepted marker, so no stretch is counted twice.
    line += count_line_breaks(counted, static_cast<size_t>(marker - counted));
    counted = marker;
    map.files_.emplace_back(name, name_end);
    map.add_segment(line, -1, line);
    map.add_segment(line + 1, static_cast<int>(map.files_.size()) - 1, 1);
  }
  return map;
}

void SourceMap::join(std::string* joined, const std::string& file, const std::string& text) {
  files_.push_back(file);
  add_segment(next_line_, static_cast<int>(files_.size()) - 1, 1);
  const size_t start = joined->size();
  joined->append(text);
  // An empty part gets a break too, or the next part would start on the same line.
  if (text.empty() || text.back() != '\n') joined->push_back('\n');  // pairs with a last '\r'
  next_line_ += count_line_breaks(joined->data() + start, joined->size() - start);
}

ScriptPlace SourceMap::place(int line) const {
  auto after = std::upper_bound(segments_.begin(), segments_.end(), line,
                                [](int l, const Segment& s) { return l < s.first; });
  // No segment starts at or before this line, so its number stands unchanged.
  if (after == segments_.begin()) return ScriptPlace{&whole_name(), line};
  const Segment& s = *(after - 1);
  const std::string* file = s.file < 0 ? &whole_name() : &files_[static_cast<size_t>(s.file)];
  return ScriptPlace{file, line - s.first + s.file_line};
}

std::string SourceMap::where(int line) const {
  const ScriptPlace p = place(line);
  return *p.file + ":" + std::to_string(p.line);
}

std::string chunk_place(const SourceMap& map, const char* source, int line) {
  if (std::strcmp(source, kWorkerChunkName) == 0) return map.where(line);
  return std::string(source_name(source, kWorkerChunkName)) + ":" + std::to_string(line);
}

void SourceMap::add_segment(int first, int file, int file_line) {
  segments_.push_back(Segment{first, file, file_line});
}

}  // namespace drz
