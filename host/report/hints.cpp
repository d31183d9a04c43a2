/*
 * Adds advice to a script's error by recognising the wording of the message. error_hints needs
 * only the text, while scene_hints also uses what its caller knows of the scene: the stray line
 * starts that find_stray_starts collected, the source map, who sets a missing global, and a
 * refused read. The checks do not exclude one another, so one error may gather several hints, each
 * a line of its own after the given indent. An error that matches none gives an empty string.
 */
#include "host/report/hints.h"

#include <algorithm>
#include <cstring>

#include "host/report/script_text.h"
#include "host/report/source_map.h"

namespace drz {

namespace {

// The name in "bad argument #1 to 'NAME' (msgts expected, got ...)", when it is a method of a
// message; else empty.
std::string dotted_method(const std::string& text) {
  constexpr char kBefore[] = "bad argument #1 to '";
  constexpr char kAfter[] = "' (msgts expected, got ";
  const size_t at = text.find(kBefore);
  if (at == std::string::npos) return std::string();
  // sizeof counts the terminating zero, so one is taken off to land on the first character of the
  // name.
  const size_t name = at + sizeof kBefore - 1;
  const size_t end = text.find(kAfter, name);
  if (end == std::string::npos) return std::string();
  const std::string method = text.substr(name, end - name);
  // Only names of this shape pass. ReadFloat gets the hint, but SendMessage does not, since it
  // rightly takes the message as a plain argument.
  const bool is_method = method.compare(0, 4, "Read") == 0 || method.compare(0, 5, "Write") == 0 ||
                         method == "Tell" || method == "Seek";
  return is_method ? method : std::string();
}

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr size_t kMostStrays = 32;  // of each kind

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The hint for a '#' line or a byte order mark that is not at the start of the source.
std::string stray_hint(const ErrorScene& scene, const std::string& message, int line,
                       bool load_error, const char* indent) {
  // Both pointers are used without a test, because scene_hints calls this only when they are set.
  const StrayStarts& strays = *scene.strays;
  const SourceMap& map = *scene.map;
  const bool hash_line = std::find(strays.hash_lines.begin(), strays.hash_lines.end(), line) !=
                         strays.hash_lines.end();
  // The words alone are not enough, as a misplaced length operator gives the same ones. The
  // error's line must also be among those that begin with '#'.
  if (load_error && hash_line && contains(message, "unexpected symbol near '#'")) {
    return std::string(indent) + "hint: " + map.where(line) +
           " is a '#' line, which Lua skips only as the first line of the whole source, and "
           "here other text comes before it: remove the line, or make it a comment (--)\n";
  }
  // A mark is read as the start of the next name: the source does not compile at that line or
  // a little later, or the name is a global that nothing sets.
  int mark = 0;
  if (contains(message, kByteOrderMark)) {
    // The name with the mark in it may be used far from the line that begins with it, so the
    // error's line does not help and the first marked line is named.
    if (!strays.mark_lines.empty()) mark = strays.mark_lines.front();
  } else if (load_error) {
    for (int l : strays.mark_lines) {
      if (l <= line) mark = l;
    }
  }
  if (mark == 0) return std::string();
  return std::string(indent) + "hint: " + map.where(mark) +
         " begins with a UTF-8 byte order mark, which Lua skips only at the start of the whole "
         "source, and here other text comes before it: the mark is then read as a name, or as "
         "the start of the next one; save the file without it\n";
}

// The function named in "bad argument #N to 'NAME' (...)" when the rest says it got no value:
// "(value expected)", as tostring says, "(no value)", as an older LuaJIT's string.format says,
// or "(number expected, got no value)".
std::string no_value_function(const std::string& message) {
  constexpr char kTo[] = "' (";
  const size_t bad = message.find("bad argument #");
  if (bad == std::string::npos) return std::string();
  const size_t open = message.find(" to '", bad);
  if (open == std::string::npos) return std::string();
  // Skips the five characters of " to '" to reach the name.
  const size_t name = open + 5;
  const size_t close = message.find(kTo, name);
  if (close == std::string::npos) return std::string();
  const std::string function = message.substr(name, close - name);
  const size_t reason = close + sizeof kTo - 1;
  const size_t end = message.find(')', reason);
  if (end == std::string::npos) return std::string();
  constexpr char kGotNone[] = ", got no value";  // after "number expected", say
  constexpr size_t kGotNoneLength = sizeof kGotNone - 1;
  const std::string why = message.substr(reason, end - reason);
  // "number expected, got no value" passes by its ending. "number expected, got nil" does not,
  // since a nil was then really passed, and the advice on missing values would be wrong.
  const bool none =
      why == "value expected" || why == "no value" ||
      (why.size() > kGotNoneLength &&
       why.compare(why.size() - kGotNoneLength, kGotNoneLength, kGotNone) == 0);
  return none ? function : std::string();
}

}  // namespace

StrayStarts find_stray_starts(const std::string& source) {
  StrayStarts strays;
  const size_t n = source.size();
  int line = 1;
  for (size_t i = 0; i < n; ++i) {
    const char c = source[i];
    if (c != '\n' && c != '\r') continue;
    // Two different break characters in a row are one break, as Lua counts them: "\r\n" adds one
    // line and "\n\n" adds two. Counting otherwise would put the later numbers out of step with
    // those in Lua's messages.
    if (i + 1 < n && (source[i + 1] == '\n' || source[i + 1] == '\r') && source[i + 1] != c) ++i;
    ++line;
    const size_t start = i + 1;
    // A break that ends the source has no character after it to look at.
    if (start >= n) break;
    // Once a list is full, further strays of its kind are passed over, but their lines still
    // count.
    if (source[start] == '#' && strays.hash_lines.size() < kMostStrays) {
      strays.hash_lines.push_back(line);
    } else if (source.compare(start, sizeof kByteOrderMark - 1, kByteOrderMark) == 0 &&
               strays.mark_lines.size() < kMostStrays) {
      strays.mark_lines.push_back(line);
    }
  }
  return strays;
}

std::string shared_global_text(const std::string& name, const std::string& setters) {
  return "trains share no globals, each has a Lua state of its own: " + name + " is set by " +
         setters +
         ", not by this train; send what it needs in a message, or put the code in its source "
         "too";
}

// From "attempt to call global 'speed' (a nil value)" this gives speed. A nil field or local is
// worded without " global '" and gives an empty string, as does an empty name.
std::string nil_global_name(const char* text, size_t length) {
  constexpr char kGlobal[] = " global '";
  constexpr char kNil[] = "' (a nil value)";
  const std::string message = error_message(text, length);
  const size_t at = message.find(kGlobal);
  if (at == std::string::npos) return std::string();
  const size_t name = at + sizeof kGlobal - 1;
  const size_t end = message.find(kNil, name);
  if (end == std::string::npos || end == name) return std::string();
  return message.substr(name, end - name);
}

std::string scene_hints(const char* text, size_t length, const ErrorScene& scene,
                        const char* indent) {
  const std::string message = error_message(text, length);
  std::string hints;
  if (scene.in_train && scene.map != nullptr && scene.strays != nullptr) {
    // first_script_line gets the text as it came, not the message already taken from it.
    hints += stray_hint(scene, message, first_script_line(text, length), scene.load_error, indent);
  }
  if (contains(message, "(error object is a table value: {")) {
    hints += std::string(indent) +
             "hint: error() was given a table, which has no text of its own: its fields are "
             "shown; raise a string, which also gets the line it was raised at, or give such "
             "tables a __tostring metamethod\n";
  }
  if (scene.in_train && contains(message, "attempt to yield across C-call boundary")) {
    hints += std::string(indent) +
             "hint: a train's Think, like its top level, is a plain call and not a coroutine, "
             "so a yield in it has nowhere to go: run the sequence in a coroutine, local step = "
             "coroutine.wrap(function() ... end), and call step() from Think (in a coroutine, "
             "too, a yield cannot pass through a C function, such as table.sort's comparer)\n";
  }
  if (!scene.global_setter.empty()) {
    // The name is looked up again in the same text, so global_setter must be filled only for an
    // error in which nil_global_name finds one; otherwise the hint would name nothing.
    hints += std::string(indent) +
             "hint: " + shared_global_text(nil_global_name(text, length), scene.global_setter) +
             "\n";
  }
  // refused_read must point to a string, empty when no read was refused, as strlen takes no null.
  // The message has to begin with that place, so an error raised at another line gets no advice
  // about the read.
  const size_t place_length = std::strlen(scene.refused_read);
  if (place_length > 0 && message.compare(0, place_length, scene.refused_read) == 0) {
    const std::string function = no_value_function(message);
    // The place alone does not prove the cause, so the message must also say that a function got
    // no value.
    if (!function.empty()) {
      hints += std::string(indent) + "hint: a refused read returns no value at all, not even " +
               "nil, so '" + function + "' got none (see the warning at this line): read into a " +
               "local first, local v = m:" + scene.refused_method + "(), and test v, which is " +
               "nil then\n";
    }
  }
  return hints;
}

std::string error_hints(const char* text, size_t length, const char* indent, bool in_train) {
  const std::string message(text, length);
  std::string hints;
  // m.WriteFloat(3) passes 3 as argument 1, where the message belongs, and fails with the wording
  // that dotted_method looks for.
  const std::string method = dotted_method(message);
  if (!method.empty()) {
    hints += std::string(indent) +
             "hint: a message's methods are called with ':', as in m:" + method +
             "(...); with '.' the message is not passed, and argument 1 is the next value\n";
  }
  // Both parts are needed: setfenv can refuse its first argument for other reasons, and only a
  // string there suggests a compile error taken for the function.
  if (in_train && message.find("bad argument #1 to 'setfenv'") != std::string::npos &&
      message.find("got string") != std::string::npos) {
    hints += std::string(indent) +
             "hint: a worker's loadstring returns one value, the function or the compile error: "
             "after 'local f, err = loadstring(...)' f holds the error text when the text does "
             "not compile; test type(f) == \"function\" first\n";
  }
  if (message.find("attempt to load chunk with wrong mode") != std::string::npos) {
    hints += std::string(indent) +
             "hint: this is a precompiled chunk (string.dump, luajit -b): a worker loads only a "
             "script's text\n";
  }
  return hints;
}

}  // namespace drz
