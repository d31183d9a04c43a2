#include "trains/worker_env_lua.h"

#include <lua.hpp>
#include <new>
#include <utility>

#include "common/userdata_lua.h"
#include "messaging/message_lua.h"
#include "messaging/transfer_lua.h"
#include "scheduling/scheduling_lua.h"
#include "scheduling/sim_time.h"

namespace drz {

namespace {

// Names compile errors of chunks whose script gave no name of its own.
constexpr const char kDefaultChunkName[] = "=(loadstring)";

// The start time has a metatable of its own, SysTime's second upvalue, by which SysTime
// recognises its first.
int start_time_gc(lua_State* /*L*/) { return 0; }

// SysTime(): seconds since the worker started. With its upvalue replaced by a script
// (debug.setupvalue) it has no start to count from and returns nothing; it takes no argument
// that an error could name.
int worker_systime(lua_State* L) {
  const auto* start =
      static_cast<MonotonicInstant*>(to_userdata_with(L, lua_upvalueindex(1), lua_upvalueindex(2)));
  if (start == nullptr) return 0;
  lua_pushnumber(L, elapsed_seconds(*start, monotonic_now()));
  return 1;
}

// loadstring(text [, chunkname]): text chunks only; one result, the function or the error.
int worker_loadstring(lua_State* L) {
  size_t length = 0;
  const char* text = luaL_checklstring(L, 1, &length);
  const char* name = luaL_optlstring(L, 2, kDefaultChunkName, nullptr);
  luaL_loadbufferx(L, text, length, name, "t");
  return 1;
}

void set_global(lua_State* L, const char* name) { lua_setfield(L, LUA_GLOBALSINDEX, name); }

}  // namespace

void install_worker_env(lua_State* L, int32_t train_id, MonotonicInstant start,
                        MessageSender&& to_host, MessageReceiver&& from_host) {
  lua_pushboolean(L, 1);
  set_global(L, "DREZINATOR");
  lua_pushnumber(L, static_cast<lua_Number>(train_id));
  set_global(L, "TRAIN_ID");
  lua_pushnumber(L, static_cast<lua_Number>(simulation_time()));
  set_global(L, "_TIME");

  new (lua_newuserdata(L, sizeof(MonotonicInstant))) MonotonicInstant(start);
  push_holder_metatable(L, start_time_gc);
  lua_pushvalue(L, -1);
  lua_setmetatable(L, -3);
  lua_pushcclosure(L, worker_systime, 2);
  set_global(L, "SysTime");

  lua_pushcclosure(L, worker_loadstring, 0);
  set_global(L, "loadstring");
  lua_pushcclosure(L, msg_create, 0);
  set_global(L, "CreateMessage");
  push_worker_send(L, std::move(to_host));
  set_global(L, "SendMessage");
  push_worker_recv(L, std::move(from_host));
  set_global(L, "RecvMessage");
  lua_pushcclosure(L, sched_set_affinity_mask, 0);
  set_global(L, "SetAffinityMask");
}

}  // namespace drz
