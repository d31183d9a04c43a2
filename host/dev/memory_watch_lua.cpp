#include "host/dev/memory_watch_lua.h"

#include <lua.hpp>

#include "common/registry_key_lua.h"

namespace drz {

namespace {

// The metatable of the collections' userdata.
char sentinel_metatable_key;

// This thread's train: what its messages own, and what it kept.
thread_local int64_t message_bytes = 0;
thread_local KeptMemory kept;

// A new userdata with the finaliser, reachable from nothing, so that the next collection finds it
// dead; protected, as it allocates.
int make_sentinel(lua_State* L) {
  lua_newuserdata(L, 1);
  push_from_registry(L, &sentinel_metatable_key);
  lua_setmetatable(L, -2);
  return 0;
}

// The collector runs finalisers once a collection has swept what died: what is left is what the
// train keeps, with what it allocated meanwhile. Without memory for the next userdata the
// readings end.
int sentinel_gc(lua_State* L) {
  ++kept.collections;
  kept.last = read_memory(L);
  if (lua_cpcall(L, make_sentinel, nullptr) != 0) lua_pop(L, 1);
  return 0;
}

}  // namespace

void count_message_bytes(lua_State* /*L*/, int64_t delta) { message_bytes += delta; }

MemoryReading read_memory(lua_State* L) {
  MemoryReading reading;
  reading.heap = (static_cast<uint64_t>(lua_gc(L, LUA_GCCOUNT, 0)) << 10) +
                 static_cast<uint64_t>(lua_gc(L, LUA_GCCOUNTB, 0));
  reading.messages = message_bytes > 0 ? static_cast<uint64_t>(message_bytes) : 0;
  return reading;
}

KeptMemory kept_memory() { return kept; }

void watch_collections(lua_State* L) {
  message_bytes = 0;
  kept = KeptMemory{};
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, sentinel_gc);
  lua_setfield(L, -2, "__gc");
  store_in_registry(L, &sentinel_metatable_key);
  make_sentinel(L);
  lua_pop(L, 1);
}

}  // namespace drz
