/*
 * Takes a hook's facts, partly from the Lua stack, to the functions that word them, and hands a
 * text that is not empty to warn_at_caller with its kind. Each body is a function try block, so an
 * exception while a text is made costs only the warning.
 */
#include "host/report/call_watch_lua.h"

#include <cmath>
#include <lua.hpp>
#include <string>

#include "host/report/call_warnings.h"
#include "host/report/cpu_sets.h"
#include "host/report/warn_hooks_lua.h"

namespace drz {

void warn_of_interval(lua_State* L, double milliseconds) try {
  const std::string text = describe_interval(milliseconds);
  if (!text.empty()) warn_at_caller(L, interval_kind(milliseconds), text);
} catch (...) {  // no memory for the text
}

// The mask as the script gave it (-1, say) is argument 1 of the call.
void warn_of_affinity(lua_State* L, uint32_t mask, bool applied) try {
  // A refused mask changed nothing, so the CPUs are read only after an applied one.
  const std::vector<int> now = applied ? thread_cpus() : std::vector<int>();
  const std::string text = describe_affinity(lua_tonumber(L, 1), mask, applied, now, start_cpus());
  if (!text.empty()) warn_at_caller(L, affinity_kind(applied), text);
} catch (...) {
}

void warn_of_send_with_id(lua_State* L) try {
  // lua_tonumber would also convert the string "3", so the type decides first.
  const bool number = lua_type(L, 2) == LUA_TNUMBER;
  warn_at_caller(L, "SendMessage id",
                 describe_send_with_id(number ? lua_tonumber(L, 2) : NAN, luaL_typename(L, 2)));
} catch (...) {
}

}  // namespace drz
