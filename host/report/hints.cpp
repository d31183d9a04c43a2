/*
 * Searches an error's text for fixed phrases and adds one hint line for each mistake recognized.
 * The checks are independent, so one text can get several hints, in the order of the checks.
 */
#include "host/report/hints.h"

#include <cstring>

namespace drz {

namespace {

// The name in "bad argument #1 to 'NAME' (msgts expected, got ...)", when it is a method of a
// message; else empty.
std::string dotted_method(const std::string& text) {
  // "bad argument #1 to 'ReadInt' (msgts expected, got number)" gives ReadInt. Both phrases must
  // match to the letter, or no name is found.
  constexpr char kBefore[] = "bad argument #1 to '";
  constexpr char kAfter[] = "' (msgts expected, got ";
  const size_t at = text.find(kBefore);
  if (at == std::string::npos) return std::string();
  // sizeof counts the closing null character too, hence the 1 taken off.
  const size_t name = at + sizeof kBefore - 1;
  const size_t end = text.find(kAfter, name);
  if (end == std::string::npos) return std::string();
  const std::string method = text.substr(name, end - name);
  // compare cuts its range to the name's length, so a name shorter than the prefix just fails to
  // match.
  const bool is_method = method.compare(0, 4, "Read") == 0 || method.compare(0, 5, "Write") == 0 ||
                         method == "Tell" || method == "Seek";
  return is_method ? method : std::string();
}

}  // namespace

std::string error_hints(const char* text, size_t length, const char* indent, bool in_train) {
  const std::string message(text, length);
  std::string hints;
  const std::string method = dotted_method(message);
  if (!method.empty()) {
    hints += std::string(indent) +
             "hint: a message's methods are called with ':', as in m:" + method +
             "(...); with '.' the message is not passed, and argument 1 is the next value\n";
  }
  // Limited to trains, because the hint's account of loadstring holds for a worker's.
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
