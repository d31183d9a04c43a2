// The feed's state: the standard libraries, the module's own CreateMessage, send and receive
// functions and UpdateThink, and the feed's file. Its hooks are called through values kept on
// its stack, so that calling one allocates nothing outside the protected call.
#include "host/check/feed_lua.h"

#include <lua.hpp>
#include <utility>

#include "common/registry_key_lua.h"
#include "common/tool_hooks.h"
#include "host/check/report_lua.h"
#include "host/report/traceback_lua.h"
#include "messaging/message_lua.h"
#include "messaging/transfer_lua.h"
#include "scheduling/scheduling_lua.h"

namespace drz {

namespace {

constexpr int kHandlerSlot = 1;
constexpr int kHookSlot = 2;        // calls a hook by name, when the feed defines it
constexpr int kBeforeTickSlot = 3;  // the string "BeforeTick"
constexpr int kAfterTickSlot = 4;   // the string "AfterTick"
constexpr int kSlots = 4;

// Registry keys of the slots' values while setup_feed makes them.
char slot_keys[kSlots];

// hook(name, n): calls the feed's global function `name` with n, when there is one.
int feed_hook(lua_State* L) {
  lua_pushvalue(L, 1);
  lua_gettable(L, LUA_GLOBALSINDEX);
  if (lua_isnil(L, -1)) return 0;
  lua_pushvalue(L, 2);
  lua_call(L, 1, 0);
  return 0;
}

struct FeedSetup {
  MessageSender* to_train;
  MessageReceiver* relayed;
};

void set_global(lua_State* L, const char* name) { lua_setfield(L, LUA_GLOBALSINDEX, name); }

// Stores the value on top under the slot's registry key.
void store_slot(lua_State* L, int slot) { store_in_registry(L, &slot_keys[slot - 1]); }

// Opens the libraries, sets the globals and makes the slots' values; protected, since all of
// it allocates.
int setup_feed(lua_State* L) {
  auto* setup = static_cast<FeedSetup*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  luaL_openlibs(L);
  lua_settop(L, 0);
  lua_pushcclosure(L, message_creator(), 0);
  set_global(L, "CreateMessage");
  const ToolHooks* hooks = tool_hooks();
  const bool watched = hooks != nullptr && hooks->message_event != nullptr;  // the message watch
  push_worker_send(L, std::move(*setup->to_train), watched);
  set_global(L, "Send");
  push_worker_recv(L, std::move(*setup->relayed), watched);
  set_global(L, "Recv");
  lua_pushcclosure(L, sched_update_think, 0);
  set_global(L, "UpdateThink");
  push_traceback_handler(L);  // allocates: under a protected call
  store_slot(L, kHandlerSlot);
  lua_pushcclosure(L, feed_hook, 0);
  store_slot(L, kHookSlot);
  lua_pushliteral(L, "BeforeTick");
  store_slot(L, kBeforeTickSlot);
  lua_pushliteral(L, "AfterTick");
  store_slot(L, kAfterTickSlot);
  return 0;
}

}  // namespace

lua_State* open_feed(const std::string& path, MessageSender& to_train, MessageReceiver& relayed) {
  lua_State* F = luaL_newstate();
  if (F == nullptr) {
    report_problem("no Lua state for the feed: not enough memory");
    return nullptr;
  }
  FeedSetup setup{&to_train, &relayed};
  if (lua_cpcall(F, setup_feed, &setup) != 0) {
    report_error(F, "cannot set up the feed", 0, false);
    lua_close(F);
    return nullptr;
  }
  for (int slot = 1; slot <= kSlots; ++slot) take_from_registry(F, &slot_keys[slot - 1]);
  if (luaL_loadfile(F, path.c_str()) != 0) {
    report_error(F, "the feed " + path + " does not load", 0, false);
    lua_close(F);
    return nullptr;
  }
  if (lua_pcall(F, 0, 0, kHandlerSlot) != 0) {
    report_error(F, "error at the top level of the feed " + path, 0, false);
    lua_close(F);
    return nullptr;
  }
  return F;
}

void call_feed_hook(lua_State* F, FeedHook hook, uint32_t tick) {
  const bool before = hook == FeedHook::BeforeTick;
  lua_pushvalue(F, kHookSlot);
  lua_pushvalue(F, before ? kBeforeTickSlot : kAfterTickSlot);
  lua_pushnumber(F, static_cast<lua_Number>(tick));
  if (lua_pcall(F, 2, 0, kHandlerSlot) != 0) {
    report_error(F, before ? "error in the feed's BeforeTick" : "error in the feed's AfterTick",
                 tick, false);
  }
}

}  // namespace drz
