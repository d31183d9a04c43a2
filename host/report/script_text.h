// Error texts of scripts as the checker and the development mode show them: the worker's chunk
// named as the tool names it, tracebacks indented, the tool's own C caller left out.
#pragma once

#include <cstddef>
#include <string>

namespace drz {

class SourceMap;

// Appends an error text to `out`, every short name of the worker's chunk
// ([string "sv_drezinator_v3.lua"]) replaced by `chunk_name` and `indent` put after each line
// break. With `drop_caller`, a last traceback line for the C function of the tool that made the
// call is left out. A report is made whole first and written in one call, so that reports of
// several threads do not mix.
void append_script_text(std::string* out, const char* text, size_t length,
                        const std::string& chunk_name, const char* indent, bool drop_caller);

// The same, each position in the worker's chunk ([string "sv_drezinator_v3.lua"]:LINE) replaced
// by the file and line that `map` gives it, as is the line of the 'function' or block that a
// compile error at such a position names as left open ("to close 'function' at line 3").
void append_script_text(std::string* out, const char* text, size_t length, const SourceMap& map,
                        const char* indent, bool drop_caller);

// The line of the first position in the worker's chunk in an error text, or 0.
int first_script_line(const char* text, size_t length);

// The message of an error text: what comes before its traceback.
std::string error_message(const char* text, size_t length);

}  // namespace drz
