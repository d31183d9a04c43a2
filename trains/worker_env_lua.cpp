#include "trains/worker_env_lua.h"

#include <lua.hpp>
#include <new>
#include <utility>

#include "common/registry_key_lua.h"
#include "common/tool_hooks.h"
#include "common/userdata_lua.h"
#include "messaging/message_lua.h"
#include "messaging/transfer_lua.h"
#include "scheduling/scheduling_lua.h"
#include "scheduling/sim_time.h"

namespace drz {

namespace {

// Names compile errors of chunks whose script gave no name of its own.
constexpr const char kDefaultChunkName[] = "=(loadstring)";

struct StartTimeHolder {
  static char tag;
  const void* self = &tag;  // first: recognised by to_holder
  MonotonicInstant start{};
};
char StartTimeHolder::tag;

// The start time holds nothing to release.
int start_time_gc(lua_State* /*L*/) { return 0; }

// SysTime(): seconds since the worker started. With its upvalue replaced by a script
// (debug.setupvalue) it has no start to count from and returns nothing; it takes no argument
// that an error could name.
int worker_systime(lua_State* L) {
  const auto* holder = to_holder<StartTimeHolder>(L, lua_upvalueindex(1));
  if (holder == nullptr) return 0;
  lua_pushnumber(L, elapsed_seconds(holder->start, monotonic_now()));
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

// Registry keys of the two holders between install_worker_env and take_worker_holders.
char holder_keys[2];

// Stores the holder of the closure on top, its one upvalue, under the key.
void keep_holder(lua_State* L, const void* key) {
  lua_getupvalue(L, -1, 1);
  store_in_registry(L, key);
}

}  // namespace

void install_worker_env(lua_State* L, int32_t train_id, MonotonicInstant start,
                        MessageSender&& to_host, MessageReceiver&& from_host, WorkerEnds* ends) {
  lua_pushboolean(L, 1);
  set_global(L, "DREZINATOR");
  lua_pushnumber(L, static_cast<lua_Number>(train_id));
  set_global(L, "TRAIN_ID");
  lua_pushnumber(L, static_cast<lua_Number>(simulation_time()));
  set_global(L, "_TIME");

  push_holder<StartTimeHolder>(L, start_time_gc)->start = start;
  lua_pushcclosure(L, worker_systime, 1);
  set_global(L, "SysTime");

  lua_pushcclosure(L, worker_loadstring, 0);
  set_global(L, "loadstring");
  // Watched variants, of the same shapes, only in a state made while the tools' hooks are set.
  const ToolHooks* hooks = tool_hooks();
  const bool watch_bytes = hooks != nullptr && hooks->message_bytes != nullptr;
  const bool watch_messages = hooks != nullptr && hooks->message_event != nullptr;
  const bool watch_send =
      watch_bytes || watch_messages || (hooks != nullptr && hooks->send_with_id != nullptr);
  const bool watch_mask = hooks != nullptr && hooks->affinity_set != nullptr;
  lua_pushcclosure(L, message_creator(), 0);
  set_global(L, "CreateMessage");
  const MessageSender* sender = push_worker_send(L, std::move(to_host), watch_send);
  if (ends != nullptr) {
    keep_holder(L, &holder_keys[0]);
    ends->to_host = sender;
  }
  set_global(L, "SendMessage");
  const MessageReceiver* receiver =
      push_worker_recv(L, std::move(from_host), watch_bytes || watch_messages);
  if (ends != nullptr) {
    keep_holder(L, &holder_keys[1]);
    ends->from_host = receiver;
  }
  set_global(L, "RecvMessage");
  lua_pushcclosure(L, watch_mask ? sched_set_affinity_mask_watched : sched_set_affinity_mask, 0);
  set_global(L, "SetAffinityMask");
}

void take_worker_holders(lua_State* L) {
  take_from_registry(L, &holder_keys[0]);
  take_from_registry(L, &holder_keys[1]);
}

}  // namespace drz
