-- What a worker's thread must hold: recursion through C functions down to the Lua stack's own
-- limit, deep nesting in the parser, and a thousand trains at once.
local T = require "testlib"

local D = Drezinator
D.SetFPSSimulation(5)

-- Recursion through table.sort's comparator puts a C frame on the thread's stack at every
-- level; the Lua stack overflows first, as a catchable error, on two ticks in a row.
-- Nesting 300 levels deep in loadstring gives the parser's error as the one result; 150
-- levels compile.
do
  local id = T.unique_id()
  D.InitializeTrain(id, T.WORKER_PRELUDE .. [[
local depth = 0
local function f()
  depth = depth + 1
  local t = { 3, 1, 2 }
  table.sort(t, function(a, b) f() return a < b end)
end
local function nested(levels)
  return "return " .. ("("):rep(levels) .. "1" .. (")"):rep(levels)
end
local ticks = 0
function Think()
  ticks = ticks + 1
  if ticks > 2 then return end
  depth = 0
  local ok, err = pcall(f)
  report(string.format("%d %s %d %s", ticks, tostring(ok), depth, tostring(err)))
  local deep = loadstring(nested(300))
  local fine = loadstring(nested(150))
  report(string.format("%s %s|%s", type(deep), tostring(deep), type(fine) == "function" and fine()))
end
]])
  for tick = 1, 2 do
    local got = T.next_message(id, "the recursion on tick " .. tick)
    local n, ok, depth, err = got:match("^(%d+) (%S+) (%d+) (.*)$")
    T.eq(tonumber(n), tick, "tick of the report " .. got)
    T.eq(ok, "false", "recursion through table.sort: " .. got)
    T.check(tonumber(depth) >= 1000, "recursion depth " .. got)
    T.check(err:find("stack overflow", 1, true) and not err:find("C stack", 1, true),
      "error of the recursion: " .. got)
    local parsed = T.next_message(id, "the parse on tick " .. tick)
    local kind, message, value = parsed:match("^(%S+) (.*)|(.*)$")
    T.eq(kind, "string", "result of loadstring for 300 levels: " .. parsed)
    T.check(message:find("too many syntax levels", 1, true), "parser error " .. parsed)
    T.eq(value, "1", "150 levels")
  end
  D.DeinitializeTrain(id)
end

-- Many trains at once: each reports its id from its first Think, then all are stopped and
-- every worker thread ends. Sanitizers make each thread too heavy for a thousand.
do
  D.SetFPSSimulation(50)
  local count = Host.Sanitizer and 200 or 1000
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
