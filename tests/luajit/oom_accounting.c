/*
** A Lua state whose allocator keeps its own tally of the bytes it holds and fails every growing
** request once a budget is spent, for comparing LuaJIT's own count (collectgarbage "count",
** lua_gc LUA_GCCOUNT/LUA_GCCOUNTB) with what the allocator really gave it.
**
** The allocator is the state's from lua_newstate on, so no block is ever made by one allocator
** and freed by another. Build and run: see docs/testing.md, "LuaJIT's count of its memory".
**
**   oom_accounting SCRIPT [ARGS...]
**
** SCRIPT sees the globals FailAllocations(n) (after n more growing requests succeed, every
** further one fails; FailAllocations() lifts the budget) and Counts() (LuaJIT's count, then the
** allocator's tally, in bytes). Exit status: the script's, 1 on a Lua error, 2 without a state.
*/
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct Budget {
  size_t held; /* bytes of the blocks handed out and not yet freed */
  int limited; /* growing requests fail once grants is spent */
  long grants; /* growing requests that still succeed while limited */
} Budget;

static Budget budget;

/* Frees and shrinks always succeed; only requests that make or grow a block draw on the budget. */
static void *budget_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  Budget *b = (Budget *)ud;
  void *block;
  if (ptr == NULL) osize = 0; /* osize is then a type tag or garbage, not a size */
  if (nsize == 0) {
    free(ptr);
    b->held -= osize;
    return NULL;
  }
  if (ptr != NULL && nsize <= osize) {
    block = realloc(ptr, nsize);
    if (block == NULL) return ptr; /* the larger block serves as well */
    b->held -= osize - nsize;
    return block;
  }
  if (b->limited && b->grants == 0) return NULL;
  block = realloc(ptr, nsize);
  if (block != NULL) {
    b->held += nsize - osize;
    if (b->limited) b->grants--;
  }
  return block;
}

static int fail_allocations(lua_State *L) {
  lua_Integer n = luaL_optinteger(L, 1, 0);
  luaL_argcheck(L, n >= 0, 1, "negative count");
  budget.limited = !lua_isnoneornil(L, 1);
  budget.grants = (long)n;
  return 0;
}

static int counts(lua_State *L) {
  size_t counted = (size_t)lua_gc(L, LUA_GCCOUNT, 0) * 1024 + (size_t)lua_gc(L, LUA_GCCOUNTB, 0);
  lua_pushnumber(L, (lua_Number)counted);
  lua_pushnumber(L, (lua_Number)budget.held);
  return 2;
}

int main(int argc, char **argv) {
  lua_State *L;
  int i, status;
  if (argc < 2) {
    fprintf(stderr, "usage: %s SCRIPT [ARGS...]\n", argv[0]);
    return 2;
  }
  L = lua_newstate(budget_alloc, &budget);
  if (L == NULL) {
    fprintf(stderr, "%s: cannot create the Lua state\n", argv[0]);
    return 2;
  }
  luaL_openlibs(L);
  lua_register(L, "FailAllocations", fail_allocations);
  lua_register(L, "Counts", counts);
  if (luaL_loadfile(L, argv[1]) != 0) {
    fprintf(stderr, "%s: %s\n", argv[0], lua_tostring(L, -1));
    lua_close(L);
    return 1;
  }
  for (i = 2; i < argc; i++) lua_pushstring(L, argv[i]);
  if (lua_pcall(L, argc - 2, 1, 0) != 0) {
    fprintf(stderr, "%s: %s\n", argv[0], lua_tostring(L, -1));
    lua_close(L);
    return 1;
  }
  status = (int)lua_tointeger(L, -1);
  lua_pop(L, 1);
  lua_close(L); /* a LuaJIT built with LUA_USE_ASSERT checks its count here */
  return status;
}
