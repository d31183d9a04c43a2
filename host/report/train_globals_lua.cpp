#include "host/report/train_globals_lua.h"

#include <cstring>
#include <lua.hpp>

#include "common/registry_key_lua.h"
#include "host/report/call_warnings.h"
#include "host/report/warn_hooks_lua.h"

namespace drz {

namespace {

// Registry keys of the originals; math.random's keeps the state it draws from alive.
char exit_key;
char clock_key;
char random_key;
char randomseed_key;

constexpr size_t kLargestRandomState = 64;

// The train's math.random as this thread watches it.
struct RandomWatch {
  const TrainGlobalsWatch* watch = nullptr;
  const unsigned char* state = nullptr;  // the bytes of math.random's upvalue; null: not watched
  size_t size = 0;
  unsigned char initial[kLargestRandomState] = {};  // as the state opened
  bool seeded = false;
  bool drew_unseeded = false;
};

thread_local RandomWatch random_watch;

void note_unseeded_draws() {
  RandomWatch& w = random_watch;
  if (w.state != nullptr && !w.seeded && !w.drew_unseeded &&
      std::memcmp(w.state, w.initial, w.size) != 0) {
    w.drew_unseeded = true;
  }
}

// Calls the original under `key` with every argument of the stand-in, and returns its results.
int call_original(lua_State* L, const void* key) {
  push_from_registry(L, key);
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// os.exit([code [, close]]): a code that is not a boolean is checked as the original checks it.
int train_os_exit(lua_State* L) {
  if (!lua_isboolean(L, 1)) (void)luaL_optinteger(L, 1, 0);
  const TrainGlobalsWatch* watch = random_watch.watch;
  if (watch != nullptr && watch->exiting != nullptr) watch->exiting(L);
  return call_original(L, &exit_key);
}

int train_os_clock(lua_State* L) {
  try {
    warn_at_caller(L, "os.clock", describe_os_clock());
  } catch (...) {  // no memory for the text
  }
  return call_original(L, &clock_key);
}

int train_math_randomseed(lua_State* L) {
  const double seed = luaL_checknumber(L, 1);
  note_unseeded_draws();
  call_original(L, &randomseed_key);
  random_watch.seeded = true;
  const TrainGlobalsWatch* watch = random_watch.watch;
  if (watch != nullptr && watch->seeded != nullptr) watch->seeded(L, seed);
  return 0;
}

// Replaces field `name` of the table on top with the stand-in, the original kept under `key`;
// the stand-in gets the original's first upvalue, if it has one and `upvalue`. Nothing when the
// field is not a function.
void stand_in(lua_State* L, const char* name, const void* key, lua_CFunction f, bool upvalue) {
  lua_getfield(L, -1, name);
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  int upvalues = 0;
  if (upvalue && lua_getupvalue(L, -1, 1) != nullptr) upvalues = 1;
  lua_pushcclosure(L, f, upvalues);
  lua_insert(L, -2);
  store_in_registry(L, key);
  lua_setfield(L, -2, name);
}

// The state math.random draws from: its upvalue, a userdata, kept alive under random_key.
void find_random_state(lua_State* L) {
  lua_getfield(L, -1, "random");
  if (!lua_iscfunction(L, -1) || lua_getupvalue(L, -1, 1) == nullptr) {
    lua_pop(L, 1);
    return;
  }
  const size_t size = lua_objlen(L, -1);
  const auto* state = static_cast<const unsigned char*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  store_in_registry(L, &random_key);
  if (state == nullptr || size == 0 || size > kLargestRandomState) return;
  RandomWatch& w = random_watch;
  w.state = state;
  w.size = size;
  std::memcpy(w.initial, state, size);
}

}  // namespace

void watch_train_globals(lua_State* L, const TrainGlobalsWatch* watch) {
  random_watch = RandomWatch{};
  random_watch.watch = watch;
  lua_getfield(L, LUA_GLOBALSINDEX, "os");
  if (lua_istable(L, -1)) {
    stand_in(L, "exit", &exit_key, train_os_exit, false);
    stand_in(L, "clock", &clock_key, train_os_clock, false);
  }
  lua_pop(L, 1);
  lua_getfield(L, LUA_GLOBALSINDEX, "math");
  if (lua_istable(L, -1)) {
    find_random_state(L);
    stand_in(L, "randomseed", &randomseed_key, train_math_randomseed, true);
  }
  lua_pop(L, 1);
}

bool drew_unseeded_random() {
  note_unseeded_draws();
  return random_watch.drew_unseeded;
}

std::string exit_call_text(lua_State* L) {
  std::string call = "os.exit(";
  if (lua_isboolean(L, 1)) {
    call += lua_toboolean(L, 1) ? "true" : "false";
  } else if (!lua_isnoneornil(L, 1)) {
    call += std::to_string(lua_tointeger(L, 1));  // checked as a number already
  }
  return call + ")";
}

}  // namespace drz
