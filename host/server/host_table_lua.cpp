// The table Host, with which test scripts read the clock, sleep, make the host state's
// allocations fail and shrink the address space:
//   Host.Time()                    monotonic seconds
//   Host.Sleep(seconds)            sleeps, resuming after signals; 0 or less returns at once
//   Host.FailAllocations(n)        after n more successful growing requests of the host state,
//                                  every further one fails; Host.FailAllocations() ends that
//   Host.LimitAddressSpace(bytes)  sets the soft RLIMIT_AS; true, or false and the error text;
//                                  Host.LimitAddressSpace() restores the soft limit of host start
//   Host.Arch                      "i686" or "x86_64", as compiled
//   Host.Sanitizer                 "address", "thread" or nil, as compiled
#include "host/server/host_table_lua.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <lua.hpp>

#include "host/report/clock.h"

namespace drz {

namespace {

#if defined(__x86_64__)
constexpr const char kArch[] = "x86_64";
#elif defined(__i386__)
constexpr const char kArch[] = "i686";
#else
#error "the host is built for i686 or x86_64 only"
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kSanitizer = "address";
#elif defined(__SANITIZE_THREAD__)
constexpr const char* kSanitizer = "thread";
#else
constexpr const char* kSanitizer = nullptr;
#endif

constexpr lua_Number kLongestSleep = 1e6;  // seconds; keeps the span within a 32-bit time_t

// The soft address-space limit in force when the table was made, restored on request.
rlimit start_address_space{};

int host_time(lua_State* L) {
  lua_pushnumber(L, monotonic_seconds());
  return 1;
}

int host_sleep(lua_State* L) {
  lua_Number seconds = luaL_checknumber(L, 1);
  luaL_argcheck(L, seconds <= kLongestSleep, 1, "out of range");  // NaN fails as well
  if (seconds <= 0) return 0;
  lua_Number whole = std::floor(seconds);
  long nanoseconds = std::min(static_cast<long>((seconds - whole) * 1e9), 999999999L);
  timespec span{static_cast<time_t>(whole), nanoseconds};
  while (nanosleep(&span, &span) != 0 && errno == EINTR) {
  }
  return 0;
}

// The budget of the host state, given to host_table_open.
HostAllocator* host_budget = nullptr;

// Until the first call the state allocates without the budget, so that it costs nothing where
// no script asks for failures (the benchmarks count what a server pays per object); host_alloc
// then draws on the allocator the state had, which thus frees the blocks allocated before too.
int host_fail_allocations(lua_State* L) {
  bool limited = !lua_isnoneornil(L, 1);
  lua_Integer grants = limited ? luaL_checkinteger(L, 1) : 0;
  luaL_argcheck(L, grants >= 0, 1, "negative count");
  HostAllocator* budget = host_budget;
  void* ud = nullptr;
  const lua_Alloc alloc = lua_getallocf(L, &ud);
  if (alloc != host_alloc) {
    budget->inner = alloc;
    budget->inner_ud = ud;
    lua_setallocf(L, host_alloc, budget);
  }
  budget->limited = limited;
  budget->remaining = static_cast<std::size_t>(grants);
  return 0;
}

int host_limit_address_space(lua_State* L) {
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  if (lua_isnoneornil(L, 1)) {
    limit.rlim_cur = start_address_space.rlim_cur;
  } else {
    lua_Number bytes = luaL_checknumber(L, 1);
    luaL_argcheck(L,
                  bytes >= 0 && bytes < static_cast<lua_Number>(std::numeric_limits<rlim_t>::max()),
                  1, "out of range");
    limit.rlim_cur = static_cast<rlim_t>(bytes);
  }
  if (setrlimit(RLIMIT_AS, &limit) != 0) {
    int error = errno;
    lua_pushboolean(L, 0);
    lua_pushstring(L, std::strerror(error));
    return 2;
  }
  lua_pushboolean(L, 1);
  return 1;
}

const luaL_Reg kHostFunctions[] = {
    {"Time", host_time},
    {"Sleep", host_sleep},
    {"FailAllocations", host_fail_allocations},
    {"LimitAddressSpace", host_limit_address_space},
    {nullptr, nullptr},
};

}  // namespace

void* host_alloc(void* ud, void* ptr, std::size_t old_size, std::size_t new_size) noexcept {
  auto* budget = static_cast<HostAllocator*>(ud);
  auto draw = [budget](void* block, std::size_t old_bytes, std::size_t new_bytes) -> void* {
    if (budget->inner != nullptr)
      return budget->inner(budget->inner_ud, block, old_bytes, new_bytes);
    if (new_bytes == 0) {
      std::free(block);
      return nullptr;
    }
    return std::realloc(block, new_bytes);
  };
  if (new_size == 0) return draw(ptr, old_size, 0);
  if (ptr != nullptr && new_size <= old_size) {
    void* smaller = draw(ptr, old_size, new_size);
    return smaller != nullptr ? smaller : ptr;  // the larger block serves as well
  }
  if (budget->limited && budget->remaining == 0) return nullptr;
  void* block = draw(ptr, old_size, new_size);
  if (block != nullptr && budget->limited) --budget->remaining;
  return block;
}

lua_State* new_host_state(HostAllocator* budget) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A server's state draws on LuaJIT's own allocator, and so does this one: what the host pays
  // per object is then what a server pays. Host.FailAllocations lays the budget over it. A
  // 64-bit LuaJIT built without 64-bit object references (bullseye's) keeps every object in the
  // low 2 GiB, which only its own allocator sees to, and refuses lua_newstate anyway.
  (void)budget;
  return luaL_newstate();
#else
  // The sanitizer builds, whose checkers must see the state's blocks: malloc.
  return lua_newstate(host_alloc, budget);
#endif
}

void host_table_open(lua_State* L, HostAllocator* budget) {
  getrlimit(RLIMIT_AS, &start_address_space);
  host_budget = budget;
  lua_createtable(L, 0, 6);
  luaL_register(L, nullptr, kHostFunctions);
  lua_pushstring(L, kArch);
  lua_setfield(L, -2, "Arch");
  if (kSanitizer != nullptr) {
    lua_pushstring(L, kSanitizer);
    lua_setfield(L, -2, "Sanitizer");
  }
  lua_setfield(L, LUA_GLOBALSINDEX, "Host");
}

}  // namespace drz
