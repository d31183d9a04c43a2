-- luacheck: read globals FailAllocations Counts Host
-- Compiles one loop again and again, each time with a budget of `grants` growing requests,
-- for each grants in [FIRST, LAST] (default 2 to 40). The loop allocates nothing itself: only
-- the trace compiler does. Run by tests/luajit/oom_accounting.c, it compares LuaJIT's count of
-- its memory with the allocator's tally after each round, prints each change of the difference
-- and returns 1 if the two ever differed, else 0. Run by the stand-in host (Host.FailAllocations,
-- no tally), only a LuaJIT built with LUA_USE_ASSERT shows the difference, in lua_close.
local first_arg, last_arg = ...
local first = tonumber(first_arg or 2)
local last = tonumber(last_arg or 40)
local fail_allocations = FailAllocations or Host.FailAllocations
local counts = Counts or function() return 0, 0 end

local function hot()
  local s = 0
  for i = 1, 1000 do s = s + i end
  return s
end

io.stdout:setvbuf("line")  -- a checked LuaJIT aborts in lua_close, losing buffered output
local differed, shown = false, 0
for grants = first, last do
  jit.flush()  -- the next run of the loop records and compiles it anew
  fail_allocations(grants)
  hot()
  fail_allocations()
  local counted, held = counts()
  if counted ~= held then differed = true end
  if held - counted ~= shown then
    shown = held - counted
    print(string.format("after %d grants: LuaJIT counts %d bytes, the allocator holds %d (%+d)",
                        grants, counted, held, counted - held))
  end
end
if Counts then
  print(differed and "LuaJIT's count differs from the allocator's" or "the counts agree")
end
return differed and 1 or 0
