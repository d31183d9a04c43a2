-- What a worker's thread must hold: recursion through C functions down to the Lua stack's own
-- limit, deep nesting in the parser, and as many trains as a 32-bit server has room for. Run
-- with the argument "recursion" (under an unlimited stack limit) it checks the recursion alone.
local T = require "testlib"

local D = Drezinator
D.SetFPSSimulation(5)
local only_recursion = ... == "recursion"

-- The soft stack limit this host runs under, as /proc shows it: a number of bytes or
-- "unlimited". ThreadSanitizer restarts a process that has none under a limit of its own.
local function soft_stack_limit()
  for line in io.lines("/proc/self/limits") do
    local soft = line:match("^Max stack size%s+(%S+)")
    if soft then return soft end
  end
end
if only_recursion and Host.Sanitizer ~= "thread" then
  T.eq(soft_stack_limit(), "unlimited", "soft stack limit of the recursion-only run")
end

-- Recursion through C functions puts C frames on the worker's stack at every level, until the Lua
-- stack reaches its limit. Each pattern, in a train of its own, must end in the catchable "stack
-- overflow" as on the host's thread: caught by pcall on the first tick, dropped with the failed
-- Think on the second, and the third tick runs. Each pattern defines recurse(), which raises.
local recursions = {
  { "__tostring through string.format", [[
local o = setmetatable({}, { __tostring = function(o) return string.format("%s", o) end })
local function recurse() return tostring(o) end
]] },
  { "__tostring through a format method", [[
local o = setmetatable({}, { __tostring = function(o) return ("%s"):format(o) end })
local function recurse() return tostring(o) end
]] },
  { "__tostring through tostring", [[
local o = setmetatable({}, { __tostring = function(o) local s = tostring(o) return s end })
local function recurse() return tostring(o) end
]] },
  { "table.sort comparator", [[
local function recurse()
  local t = { 3, 1, 2 }
  table.sort(t, function(a, b) recurse() return a < b end)
end
]] },
  { "print through __tostring", [[
local o = setmetatable({}, { __tostring = function(o) print(o) return "" end })
local function recurse() print(o) end
]] },
  { "__index", [[
local o = setmetatable({}, { __index = function(t, k) local v = t[k] return v end })
local function recurse() return o.x end
]] },
  { "__concat", [[
local o = setmetatable({}, { __concat = function(a, b) local s = a .. b return s end })
local function recurse() return o .. "" end
]] },
  { "__eq", [[
local mt = { __eq = function(a, b) local r = a == b return r end }
local a, b = setmetatable({}, mt), setmetatable({}, mt)
local function recurse() return a == b end
]] },
  { "require from a module loader", [[
local n = 0
setmetatable(package.preload, { __index = function(_, name)
  return function() n = n + 1 local m = require(name .. "." .. n) return m end
end })
local function recurse() n = 0 return require("loop") end
]] },
  { "load from its reader", [[
local function reader() local f, err = load(reader) error(err, 0) end
local function recurse() local f, err = load(reader) error(err, 0) end
]] },
  { "ffi callback", [[
local ffi = require("ffi")
local callback
callback = ffi.cast("int (*)(int)", function(n) return callback(n + 1) end)
local function recurse() return callback(0) end
]] },
}
do
  local trains = {}
  for i, case in ipairs(recursions) do
    local id = T.unique_id()
    trains[i] = id
    D.InitializeTrain(id, T.WORKER_PRELUDE .. case[2] .. [[
local ticks = 0
function Think()
  ticks = ticks + 1
  if ticks == 1 then
    local ok, err = pcall(recurse)
    report(join(" ", ok, err))
  elseif ticks == 2 then
    recurse()
  elseif ticks == 3 then
    report("next tick")
  end
end
]])
  end
  for i, case in ipairs(recursions) do
    local got = T.next_message(trains[i], case[1])
    T.check(got:find("^false ") and got:find("stack overflow", 1, true)
      and not got:find("C stack", 1, true), case[1] .. ": " .. got)
    T.eq(T.next_message(trains[i], case[1] .. " after the dropped error"), "next tick", case[1])
    D.DeinitializeTrain(trains[i])
  end
end
if only_recursion then
  T.done()
  return
end

-- Nesting 300 levels deep in loadstring gives the parser's error as the one result; 150 levels
-- compile.
do
  local id = T.unique_id()
  D.InitializeTrain(id, T.WORKER_PRELUDE .. [[
local function nested(levels)
  return "return " .. ("("):rep(levels) .. "1" .. (")"):rep(levels)
end
function Think()
  local deep = loadstring(nested(300))
  local fine = loadstring(nested(150))
  report(string.format("%s %s|%s", type(deep), tostring(deep), type(fine) == "function" and fine()))
end
]])
  local parsed = T.next_message(id, "the parse")
  local kind, message, value = parsed:match("^(%S+) (.*)|(.*)$")
  T.eq(kind, "string", "result of loadstring for 300 levels: " .. parsed)
  T.check(message:find("too many syntax levels", 1, true), "parser error " .. parsed)
  T.eq(value, "1", "150 levels")
  D.DeinitializeTrain(id)
end

-- Many trains at once: each reports its id from its first Think, then all are stopped and
-- every worker thread ends. A train takes about 8.3 MiB of a 32-bit address space, nearly all of
-- it its stack; 250 must fit in a process that maps 1.5 GiB already, which the 32-bit build
-- makes of itself first with inaccessible mappings that cost no memory. Sanitizers make each
-- thread too heavy for as many.
local function occupy_address_space(bytes)
  local ffi = require("ffi")
  ffi.cdef("void *mmap(void *addr, size_t length, int prot, int flags, int fd, long offset);")
  local MAP_PRIVATE, MAP_ANONYMOUS, MAP_NORESERVE = 0x02, 0x20, 0x4000
  while T.address_space_in_use() < bytes do
    local piece = math.min(64 * 1048576, bytes - T.address_space_in_use())  -- no hole is larger
    local p = ffi.C.mmap(nil, piece, 0, MAP_PRIVATE + MAP_ANONYMOUS + MAP_NORESERVE, -1, 0)
    T.check(ffi.cast("intptr_t", p) ~= -1, "address space to occupy")
  end
end
do
  D.SetFPSSimulation(50)
  local count = Host.Sanitizer and 200 or 250
  local source = T.WORKER_PRELUDE .. [[
local reported = false
function Think()
  if not reported then
    reported = true
    report(string.format("%.17g", TRAIN_ID))
  end
end
]]
  T.wait_for_workers(0, "the workers of earlier tests to end")
  if Host.Arch == "i686" then occupy_address_space(1536 * 1048576) end
  local waiting, ids = {}, {}
  for i = 1, count do
    ids[i] = T.unique_id()
    waiting[ids[i]] = true
    D.InitializeTrain(ids[i], source)
  end
  local left = count
  T.wait_until(function()
    for id in pairs(waiting) do
      local got = T.recv(id)
      if got then
        T.eq(got, string.format("%.17g", id), "report of train " .. id)
        waiting[id] = nil
        left = left - 1
      end
    end
    return left == 0
  end, count .. " trains to tick", 120)
  T.eq(T.worker_threads(), count, "worker threads while all trains run")
  for _, id in ipairs(ids) do D.DeinitializeTrain(id) end
  T.wait_for_workers(0, "every worker to end", 120)
  for _, id in ipairs(ids) do T.eq(T.recv(id), nil, "message of stopped train " .. id) end
  D.SetFPSSimulation(5)
end

T.done()
