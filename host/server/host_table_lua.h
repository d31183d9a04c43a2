// The stand-in server's own tools for test scripts: the global table Host and the allocator of
// the host state, whose failures Host.FailAllocations switches on and off.
#pragma once

#include <cstddef>

struct lua_State;

namespace drz {

// Budget of the host state's allocator, reached through the state's allocator user pointer.
// Host thread only.
struct HostAllocator {
  bool limited = false;       // growing requests fail once `remaining` is spent
  std::size_t remaining = 0;  // growing requests that still succeed while limited
  // The allocator drawn on (a lua_Alloc): LuaJIT's own, or realloc and free where null.
  void* (*inner)(void* ud, void* ptr, std::size_t old_size, std::size_t new_size) = nullptr;
  void* inner_ud = nullptr;
};

// The host state's lua_Alloc, with `ud` pointing at its HostAllocator. Only requests that create
// or grow a block draw on the budget; frees and shrinks always succeed.
void* host_alloc(void* ud, void* ptr, std::size_t old_size, std::size_t new_size) noexcept;

// A new Lua state for `budget`; null if there is no memory. Its allocator is host_alloc with
// `budget` in the sanitizer builds; in the others it is LuaJIT's own, as a server's is, until
// Host.FailAllocations first lays host_alloc over it.
lua_State* new_host_state(HostAllocator* budget);

// Records the soft address-space limit that Host.LimitAddressSpace() restores and stores the
// table Host in the globals of L, a state that new_host_state made for `budget`. May raise a
// memory error.
void host_table_open(lua_State* L, HostAllocator* budget);

}  // namespace drz
