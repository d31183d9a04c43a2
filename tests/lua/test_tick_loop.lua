-- The worker's run: the chunk and its name, Think's arguments, a Think that is missing, not a
-- function, replaced or failing, sources that end the worker before its first tick, and when
-- a stopped worker ends.
local T = require "testlib"

local D = Drezinator
D.SetFPSSimulation(5)

local function words(text)
  local list = {}
  for word in text:gmatch("%S+") do list[#list + 1] = word end
  return list
end

-- The chunk runs once under its fixed name; Think gets two numbers: the published time (0, as
-- nothing was published) and the seconds since the worker's start, which count from before
-- the top-level run, never go back and never run ahead of SysTime.
do
  local id = T.unique_id()
  D.InitializeTrain(id, T.WORKER_PRELUDE .. [[
RUNS = (RUNS or 0) + 1
local start = SysTime()
while SysTime() - start < 0.05 do end
report(string.format("top %s %d %.17g", debug.getinfo(1, "S").source, RUNS, SysTime()))
local ticks = 0
function Think(...)
  local now = SysTime()
  ticks = ticks + 1
  if ticks > 5 then return end
  local time, elapsed = ...
  report(string.format("tick %d %s %s %.17g %.17g %.17g %d", select("#", ...), type(time),
    type(elapsed), time, elapsed, now, RUNS))
end
]])
  local top = words(T.next_message(id, "the top-level report"))
  T.eq(top[1], "top")
  T.eq(top[2], "sv_drezinator_v3.lua", "chunk name")
  T.eq(top[3], "1", "runs of the chunk")
  local top_end = tonumber(top[4])
  T.check(top_end >= 0.05, "SysTime after the busy top level: " .. top_end)
  local last = top_end
  for n = 1, 5 do
    local tick = words(T.next_message(id, "tick " .. n))
    local what = "tick " .. n
    T.eq(tick[1], "tick", what)
    T.eq(tick[2], "2", what .. ": arguments of Think")
    T.eq(tick[3], "number", what .. ": type of the time")
    T.eq(tick[4], "number", what .. ": type of the elapsed seconds")
    T.eq(tonumber(tick[5]), 0, what .. ": time never published")
    local elapsed, now = tonumber(tick[6]), tonumber(tick[7])
    T.check(elapsed >= last, string.format("%s: elapsed %.17g before %.17g", what, elapsed, last))
    T.check(elapsed <= now, string.format("%s: elapsed %.17g after SysTime %.17g", what,
      elapsed, now))
    T.eq(tick[8], "1", what .. ": runs of the chunk")
    last = elapsed
  end
  D.DeinitializeTrain(id)
end

-- Think is looked up by name on every tick, like any global read. Here the lookups go to an
-- __index metamethod, which gives no Think, then one that is not a function, then one that
-- reports: the failed calls do not end the ticking.
do
  local id = T.unique_id()
  D.InitializeTrain(id, T.WORKER_PRELUDE .. [[
local lookups = 0
setmetatable(_G, { __index = function(_, key)
  if key ~= "Think" then return nil end
  lookups = lookups + 1
  local kind = lookups % 3
  if kind == 1 then return nil end
  if kind == 2 then return 42 end
  return function(...) if lookups <= 12 then report("called " .. lookups) end end
end })
]])
  for n = 3, 12, 3 do
    T.eq(T.next_message(id, "Think found at lookup " .. n), "called " .. n, "lookups of Think")
  end
  D.DeinitializeTrain(id)
end

-- Think replaces itself; the new one fails on every other tick, with errors of several kinds,
-- and returns many values on the others. The first Think runs once, and the ticks go on, with
-- no pause, far beyond the number of stack slots that failed calls would use up if their
-- error values stayed behind.
do
  D.SetFPSSimulation(0)
  local id = T.unique_id()
  D.InitializeTrain(id, T.WORKER_PRELUDE .. [[
local values = {}
for i = 1, 100 do values[i] = i end
local n = 0
function Think()
  report("first")
  Think = function()
    n = n + 1
    if n % 4 == 1 then error("failing tick") end
    if n % 4 == 3 then error(values) end
    if n % 8 == 2 then local none = nil; return none.field end
    if n % 40000 == 0 and n <= 160000 then report("second " .. n) end
    return unpack(values)
  end
end
]])
  T.eq(T.next_message(id, "the first Think"), "first", "the first Think")
  for n = 40000, 160000, 40000 do
    T.eq(T.next_message(id, "tick " .. n .. " of the second Think"), "second " .. n,
      "the second Think")
  end
  D.DeinitializeTrain(id)
  D.SetFPSSimulation(5)
end


-- The worker's own means of ticking are out of the script's reach: a top level that empties
-- the Lua registry of everything but its core entries still gets its Think called.
do
  local id = T.unique_id()
  D.InitializeTrain(id, T.WORKER_PRELUDE .. T.EMPTY_REGISTRY .. [[
function Think() report("ticked") end
]])
  T.eq(T.next_message(id, "a tick after the registry was emptied"), "ticked")
  D.DeinitializeTrain(id)
end
-- Sources that end the worker before any tick: a syntax error, a precompiled chunk (which
-- would report if it ran), and a top level that fails after sending and after making a value
-- that marks the closing of the state. The ids stay registered; the workers end.
do
  T.wait_for_workers(0, "the workers of earlier tests to end")
  local path = os.tmpname()
  local precompiled = string.dump(function()
    local m = CreateMessage(3)
    m:WriteData("ran")
    SendMessage(m)
    function Think() end
  end)
  local sources = {
    { "syntax error", T.WORKER_PRELUDE
      .. "report('ran')\nfunction Think() report('tick') end\nlocal = 1" },
    { "precompiled chunk", precompiled },
    { "failed top level", T.WORKER_PRELUDE .. string.format([[
KEEP = close_marker(%q)
report("before")
function Think() append(%q, "tick") report("tick") end
error("the top level fails")
]], path, path), "before" },
  }
  local ids = {}
  for i, case in ipairs(sources) do
    ids[i] = T.unique_id()
    D.InitializeTrain(ids[i], case[2])
  end
  T.eq(T.next_message(ids[3], "the message sent before the failure"), "before")
  T.wait_closed(path, "the failed worker's state to close")
  T.wait_for_workers(0, "the failed workers to end")
  for i, case in ipairs(sources) do
    T.eq(T.recv(ids[i]), nil, case[1] .. ": message after the worker ended")
    local m = D.CreateMessage(4)
    D.SendMessage(m, ids[i])
    T.eq(m:ReadData(-1), nil, case[1] .. ": a message sent to the ended worker is emptied")
    D.DeinitializeTrain(ids[i])
  end
  os.remove(path)
end

-- DeinitializeTrain during the top-level run: the run finishes, then the state closes
-- without a single Think. The worker waits for a file that the host writes once the call has
-- returned.
do
  local out, signal = os.tmpname(), os.tmpname()
  os.remove(signal)
  local id = T.unique_id()
  D.InitializeTrain(id, T.WORKER_PRELUDE .. string.format([[
KEEP = close_marker(%q)
report("running")
local start = SysTime()
while not io.open(%q) and SysTime() - start < 60 do end
append(%q, "top-level end")
function Think() append(%q, "tick") end
]], out, signal, out, out))
  T.eq(T.next_message(id, "the top-level run"), "running")
  D.DeinitializeTrain(id)
  io.open(signal, "w"):close()
  T.wait_until(function() return T.read_file(out):find("closed") end, "the worker's state to close")
  T.eq(T.read_file(out), "top-level end\nclosed\n", "what the stopped worker did")
  os.remove(out)
  os.remove(signal)
end

-- DeinitializeTrain during a long pause: the worker ends only after that pause. Its last
-- Think notes when it returned, its closing notes how long after that it came.
do
  D.SetFPSSimulation(1000)
  local out = os.tmpname()
  local id = T.unique_id()
  D.InitializeTrain(id, T.WORKER_PRELUDE .. string.format([[
local returned
local marker = newproxy(true)
getmetatable(marker).__gc = function()
  append(%q, string.format("%%.17g", SysTime() - returned))
end
KEEP = marker
function Think()
  report("tick")
  returned = SysTime()
end
]], out))
  T.eq(T.next_message(id, "a tick"), "tick")
  D.DeinitializeTrain(id)
  local gap = tonumber(T.wait_until(function() return T.read_file(out):match("%S+") end,
    "the worker's state to close"))
  T.check(gap >= 1.0 - 1e-6, "closed " .. gap .. " s after the last Think returned")
  D.SetFPSSimulation(5)
  os.remove(out)
end

T.wait_for_workers(0, "every worker to end")
T.done()
