// Hints under a report of an error, for mistakes that the module's own error text does not name:
// a method called with '.', a worker's loadstring taken for the standard one, a precompiled
// chunk given as a train's source; and, with what the tool knows beside the text, a byte order
// mark or a '#' line after code joined in front of it, an error value that is a table, a yield
// in Think, a global that another train sets, and a refused read given to a function.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace drz {

class SourceMap;

// The hint lines for an error text, each begun with `indent` and ended with a line break; empty
// when none applies. `in_train`: the error is a train's, whose loadstring returns one value.
std::string error_hints(const char* text, size_t length, const char* indent, bool in_train);

// Lines of a source, after its first, that begin with what Lua skips only at the very start of
// a chunk: a UTF-8 byte order mark, or a '#' (a "#!" line). Joined behind other code, a file
// that begins so no longer compiles, or reads the mark as part of a name.
struct StrayStarts {
  std::vector<int> mark_lines;
  std::vector<int> hash_lines;
};

// At most a few dozen of each, in order.
StrayStarts find_stray_starts(const std::string& source);

// What a tool knows of an error beside its text.
struct ErrorScene {
  bool in_train = false;                // a train's error, in its own state
  bool load_error = false;              // the text is the source's compile error
  const SourceMap* map = nullptr;       // names the lines of the train's source
  const StrayStarts* strays = nullptr;  // of the train's source
  // "chunk:line:" of the last read on this thread that a message refused (returning no value),
  // as an error at that place begins; empty for none.
  const char* refused_read = "";
  const char* refused_method = "";  // of that read: "ReadUInt16"
  // Who else sets the global that the error reads as nil (nil_global_name): "train 5, as a
  // function defined at shared.lua:3", say; empty for nobody.
  std::string global_setter;
};

// What a hint says of the global `name` that a train read as nil and `setters` set: that trains
// share no globals. Without the line break.
std::string shared_global_text(const std::string& name, const std::string& setters);

// The name of the global in "... global 'NAME' (a nil value)", or empty.
std::string nil_global_name(const char* text, size_t length);

// The hints for an error text that what the tool knows beside it calls for, each begun with
// `indent` and ended with a line break; empty when none applies.
std::string scene_hints(const char* text, size_t length, const ErrorScene& scene,
                        const char* indent);

}  // namespace drz
