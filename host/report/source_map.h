// Where the lines of a train's script come from. A host may give InitializeTrain a text joined
// from several files, shared code in front of the train's own, and Lua counts the lines of the
// whole text; the tools name each line by the file and the line that its author wrote. The
// checker joins the files it is given (--prepend); the development mode reads the marker lines
// that a host script puts in front of each part, a Lua comment that a server ignores:
//
//   --# file: shared/util.lua
//
// at the very start of a line of its own; the line after it is line 1 of that file. Every error
// text, warning, think-limit report and profile of a train asks its map for the place of a line.
#pragma once

#include <string>
#include <vector>

namespace drz {

// What a marker line begins with; the file's name follows, after optional spaces.
constexpr char kFileMarker[] = "--# file:";

// A line as its author wrote it. `file` points into the map it came from, and stays valid while
// that map is neither changed nor destroyed.
struct ScriptPlace {
  const std::string* file;
  int line;
};

// Lines of a whole text, each belonging to a part (a file) or to the whole text itself. Read by
// any thread once built.
class SourceMap {
 public:
  // The map of a text that is not joined: every line is `whole_name`'s.
  explicit SourceMap(std::string whole_name);

  // The same for a worker's source, named as its chunk is (sv_drezinator_v3.lua); allocates
  // nothing.
  SourceMap() = default;

  // The map of a text whose parts are marked: the lines after a marker are its file's, counted
  // from 1, up to the next marker; the lines before the first marker, and the markers, are
  // `whole_name`'s. A marker inside a long string or comment counts as well.
  static SourceMap from_markers(const std::string& text, const std::string& whole_name);

  // Appends `text` to `joined` as the next part, named `file`, with a line break after it when
  // it ends without one, so that the next part begins on a line of its own.
  void join(std::string* joined, const std::string& file, const std::string& text);

  // The file and the line of line `line` (from 1) of the whole text. A line past the end, as a
  // compile error at the end of the text has, is the last part's.
  ScriptPlace place(int line) const;

  // The place of line `line` as "file:line".
  std::string where(int line) const;

  // The whole text's name, which its lines outside every part have.
  const std::string& whole_name() const;

  // True when some line belongs to a part.
  bool has_parts() const { return !segments_.empty(); }

 private:
  // From line `first` of the whole text on, lines are those of file `file` (-1: the whole
  // text's), counted from `file_line`.
  struct Segment {
    int first;
    int file;
    int file_line;
  };
  void add_segment(int first, int file, int file_line);

  std::string whole_name_;  // empty: the worker's chunk name
  std::vector<std::string> files_;
  std::vector<Segment> segments_;  // by `first`, ascending
  int next_line_ = 1;              // of the whole text, where the next joined part begins
};

// The place of line `line` of the chunk whose source lua_getinfo gives as `source` ("S"), as
// "file:line": in a worker's chunk, the file and line that `map` gives it; in another chunk,
// that chunk's file ("@file") or source. For reports and profiles alike, which find a line in
// a train's state and name it as the scripter wrote it.
std::string chunk_place(const SourceMap& map, const char* source, int line);

// The line breaks of a text as Lua counts them: "\n", "\r", "\r\n" and "\n\r" are one each.
int count_line_breaks(const char* text, size_t length);

}  // namespace drz
