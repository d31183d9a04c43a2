-- The globals that a train script sees: their types and kinds, what is missing in a worker,
-- TRAIN_ID, _TIME, SysTime, the text-only loadstring, and the holders behind the closures.
local T = require "testlib"

local D = Drezinator
D.SetFPSSimulation(2)

-- Put in front of every worker script, after testlib's prelude: say(...) sends its arguments,
-- joined by "\1", as one message; num() writes a number with every digit.
local PRELUDE = T.WORKER_PRELUDE .. [[
local function num(x) return string.format("%.17g", x) end
local function say(...) report(join("\1", ...)) end
]]

local start, stop_all = T.trains(PRELUDE)

local function split(s)
  local fields = {}
  for field in (s .. "\1"):gmatch("([^\1]*)\1") do fields[#fields + 1] = field end
  return fields
end

-- The fields of the next message of a train.
local function recv_fields(id, what)
  local m = T.wait_until(function() return D.RecvMessage(id) end, what or "a report")
  return split(m:ReadData(-1))
end

-- Reports of the form key, value, ... up to "end", as a table.
local function recv_report(id, what)
  local report = {}
  while true do
    local f = recv_fields(id, what)
    if f[1] == "end" then return report end
    report[f[1]] = f[2]
  end
end

-- The environment as the script finds it before doing anything else. This train starts before
-- the host has ever published a time.
do
  local t0 = Host.Time()
  local id = start([[
    local start_time = SysTime()
    local function put(key, value) say(key, value) end
    local globals = {
      "DREZINATOR", "TRAIN_ID", "_TIME", "SysTime", "loadstring", "CreateMessage", "SendMessage",
      "RecvMessage", "SetAffinityMask", "Drezinator", "InitializeTrain", "DeinitializeTrain",
      "SetFPSSimulation", "UpdateThink",
    }
    for _, name in ipairs(globals) do put("type." .. name, type(rawget(_G, name))) end
    put("DREZINATOR", tostring(DREZINATOR))
    put("_TIME", num(_TIME))
    put("start", num(start_time))

    local function upvalues(f)
      local n = 0
      while debug.getupvalue(f, n + 1) ~= nil do n = n + 1 end
      return n
    end
    for _, name in ipairs({"loadstring", "CreateMessage", "SetAffinityMask", "SysTime",
                           "SendMessage", "RecvMessage"}) do
      local f = _G[name]
      put("what." .. name, debug.getinfo(f, "S").what)
      put("upvalues." .. name, upvalues(f) .. " " .. debug.getinfo(f, "u").nups)
    end

    -- The holders: one userdata each, the function's only upvalue, with a private metatable
    -- holding only a plain C __gc (no upvalues), registered nowhere and shared with nothing.
    local registered = {}
    for _, v in pairs(debug.getregistry()) do registered[v] = true end
    local seen = {}
    for _, name in ipairs({"SysTime", "SendMessage", "RecvMessage"}) do
      local _, holder = debug.getupvalue(_G[name], 1)
      local mt = getmetatable(holder)
      local keys = {}
      if type(mt) == "table" then
        for k in pairs(mt) do keys[#keys + 1] = tostring(k) end
      end
      table.sort(keys)
      put("holder." .. name, type(holder))
      put("holder_keys." .. name, table.concat(keys, ","))
      put("holder_gc." .. name, mt and type(mt.__gc) == "function" and
          debug.getinfo(mt.__gc, "S").what .. " " .. debug.getinfo(mt.__gc, "u").nups or "none")
      put("holder_private." .. name, tostring(mt ~= nil and not registered[mt] and
          not seen[mt] and not registered[holder]))
      if mt then seen[mt] = true end
    end

    -- A buffer made here has this state's message metatable with all its methods.
    local m = CreateMessage(2)
    local mt = getmetatable(m)
    local fields, methods = 0, 0
    for k, v in pairs(mt) do
      fields = fields + 1
      if k ~= "__index" and k ~= "__gc" and type(v) == "function" and
          debug.getinfo(v, "S").what == "C" then
        methods = methods + 1
      end
    end
    put("message_metatable", string.format("%d %d %s %s", fields, methods,
        tostring(mt.__index == mt), tostring(debug.getregistry().msgts == mt)))
    put("affinity_results", count(SetAffinityMask(-1)))

    -- SysTime: one number, whatever the arguments; never negative and never going back.
    local ok, last = true, SysTime()
    for _ = 1, 1000 do
      local now = SysTime()
      if now < last or now < 0 then ok = false end
      last = now
    end
    local r = pack(SysTime(1, "two", {}))
    put("systime", string.format("%s %d %s %s", tostring(ok), r.n, type(r[1]),
        tostring(start_time >= 0)))

    local reported = false
    function Think(time, elapsed)
      if reported then return end
      reported = true
      local now = SysTime()
      put("think", string.format("%s %s", tostring(elapsed >= start_time), tostring(now >= elapsed)))
      say("end")
    end
  ]])
  local report = recv_report(id, "the environment report")
  local t1 = Host.Time()

  local types = {
    DREZINATOR = "boolean", TRAIN_ID = "number", _TIME = "number", SysTime = "function",
    loadstring = "function", CreateMessage = "function", SendMessage = "function",
    RecvMessage = "function", SetAffinityMask = "function",
    Drezinator = "nil", InitializeTrain = "nil", DeinitializeTrain = "nil",
    SetFPSSimulation = "nil", UpdateThink = "nil",
  }
  for name, expected in pairs(types) do
    T.eq(report["type." .. name], expected, "type of the worker's " .. name)
  end
  T.eq(report.DREZINATOR, "true")
  T.eq(DREZINATOR, nil, "the host has no DREZINATOR")
  T.eq(tonumber(report._TIME), 0, "_TIME before any UpdateThink")

  for _, name in ipairs({"loadstring", "CreateMessage", "SetAffinityMask"}) do
    T.eq(report["what." .. name], "C", name .. " is a C function")
    T.eq(report["upvalues." .. name], "0 0", name .. " has no upvalues")
  end
  for _, name in ipairs({"SysTime", "SendMessage", "RecvMessage"}) do
    T.eq(report["what." .. name], "C", name .. " is a C function")
    T.eq(report["upvalues." .. name], "1 1", name .. " has one upvalue, its holder")
    T.eq(report["holder." .. name], "userdata", name .. "'s upvalue")
    T.eq(report["holder_keys." .. name], "__gc", name .. "'s holder metatable")
    T.eq(report["holder_gc." .. name], "C 0", name .. "'s holder finaliser, without upvalues")
    T.eq(report["holder_private." .. name], "true", name .. "'s holder metatable is its own")
  end
  T.eq(report.message_metatable, "20 18 true true", "fields, methods, __index, registry")
  T.eq(report.affinity_results, "0", "SetAffinityMask returns nothing")
  T.eq(report.systime, "true 1 number true", "SysTime")
  -- Counted from the worker's start, which came after t0, so never more than the host saw.
  local start_time = tonumber(report.start)
  T.check(start_time >= 0 and start_time <= t1 - t0,
          string.format("SysTime at the start %.9f, host saw %.9f", start_time, t1 - t0))
  T.eq(report.think, "true true", "Think's elapsed time is on SysTime's clock")
  stop_all()
end

-- TRAIN_ID is the id the train was started with, negative ones included.
do
  local ids = {-7, 0, T.unique_id(), 2147483647, -2147483648}
  for _, id in ipairs(ids) do start([[ say(num(TRAIN_ID), type(TRAIN_ID)) ]], id) end
  for _, id in ipairs(ids) do
    local f = recv_fields(id, "TRAIN_ID of " .. id)
    T.eq(tonumber(f[1]), id, "TRAIN_ID of train " .. id)
    T.eq(f[2], "number")
  end
  stop_all()
end

-- _TIME is the time published when the worker started, in single precision, and stays so.
do
  D.UpdateThink(0.1)
  local later = 0.5
  local id = start(string.format([[
    local at_start = _TIME
    say("start", num(_TIME))
    local done = false
    function Think(t)
      if t == %s and not done then
        done = true
        say("later", num(_TIME), tostring(_TIME == at_start))
      end
    end
  ]], later))
  local f = recv_fields(id, "_TIME at the start")
  T.eq(f[1], "start")
  T.eq(tonumber(f[2]), 0.100000001490116119384765625, "_TIME is the single nearest 0.1")
  T.check(tonumber(f[2]) ~= 0.1, "_TIME is not the double 0.1")
  D.UpdateThink(later)
  f = recv_fields(id, "_TIME after a later UpdateThink")
  T.eq(f[1], "later")
  T.eq(tonumber(f[2]), 0.100000001490116119384765625, "a later UpdateThink leaves _TIME")
  T.eq(f[3], "true")
  stop_all()
end

-- loadstring: one value, the function or the compile error; the chunk name, default or given,
-- in the messages; argument errors for what is neither a string nor a number. Each case is a
-- Lua expression that the worker evaluates with pcall.
do
  local cases = {
    -- name, expression, ok, results, type of the first, pattern or exact value
    {"compiles", [[loadstring("return 1 + 1")]], true, 1, "function"},
    {"empty text", [[loadstring("")]], true, 1, "function"},
    {"runs only when called", [[(function()
        ran = nil
        local f = loadstring("ran = (ran or 0) + 1; return ...")
        local before = ran
        local result = f(5)
        return tostring(before) .. " " .. result .. " " .. ran
      end)()]], true, 1, "string", {exact = "nil 5 1"}},
    {"syntax error", [[loadstring("x =")]], true, 1, "string", "^%(loadstring%):1: "},
    {"nil chunk name", [[loadstring("x =", nil)]], true, 1, "string", "^%(loadstring%):1: "},
    {"given chunk name", [[loadstring("x =", "=custom")]], true, 1, "string", "^custom:1: "},
    {"plain chunk name", [[loadstring("x =", "plain")]], true, 1, "string",
     '^%[string "plain"%]:1: '},
    {"numeric chunk name", [[loadstring("x =", 42)]], true, 1, "string", '^%[string "42"%]:1: '},
    {"name of a run-time error", [[select(2, pcall(loadstring("error('x')", "=run")))]], true, 1,
     "string", {exact = "run:1: x"}},
    {"number as text", [[loadstring(12)]], true, 1, "string", "near '12'"},
    {"zero byte inside the text", [[loadstring("return 'a\0b'")()]], true, 1, "string",
     {exact = "a\0b"}},
    {"zero byte does not end the text", [[loadstring("return 1\0")]], true, 1, "string",
     "^%(loadstring%):1: "},
    {"precompiled chunk", [[loadstring(string.dump(function() return 1 end))]], true, 1,
     "string", "mode"},
    {"precompiled chunk, named", [[loadstring(string.dump(function() return 1 end), "=b")]], true,
     1, "string", "mode"},
    {"in a coroutine", [[coroutine.wrap(function() return loadstring("return 7") end)()()]],
     true, 1, "number", {exact = "7"}},
    {"no argument", [[loadstring()]], false, 1, "string", "bad argument #1 to 'loadstring'"},
    {"nil text", [[loadstring(nil, "=x")]], false, 1, "string", "bad argument #1"},
    {"table text", [[loadstring({})]], false, 1, "string", "bad argument #1"},
    {"boolean text", [[loadstring(true)]], false, 1, "string", "bad argument #1"},
    {"table chunk name", [[loadstring("return 1", {})]], false, 1, "string",
     "bad argument #2 to 'loadstring'"},
    {"boolean chunk name", [[loadstring("return 1", false)]], false, 1, "string",
     "bad argument #2"},
  }
  local lines = {[[
    local function run(name, f)
      local r = pack(pcall(f))
      say(name, tostring(r[1]), r.n - 1, type(r[2]), tostring(r[2]))
    end
  ]]}
  for _, c in ipairs(cases) do
    -- not a tail call, so that error messages can name the function
    lines[#lines + 1] = string.format(
        "run(%q, function() local r = pack(%s) return unpack(r, 1, r.n) end)", c[1], c[2])
  end
  lines[#lines + 1] = 'say("end")'
  local id = start(table.concat(lines, "\n"))
  for _, c in ipairs(cases) do
    local name, ok, results, kind, value = c[1], c[3], c[4], c[5], c[6]
    local f = recv_fields(id, "loadstring case " .. name)
    T.eq(f[1], name, "order of the cases")
    T.eq(f[2], tostring(ok), name .. ": raised or not; got " .. tostring(f[5]))
    T.eq(tonumber(f[3]), results, name .. ": number of results")
    T.eq(f[4], kind, name .. ": type of the result")
    if type(value) == "table" then
      T.eq(f[5], value.exact, name)
    elseif value then
      T.check(f[5]:find(value), name .. ": " .. f[5] .. " does not match " .. value)
    end
  end
  T.eq(recv_fields(id)[1], "end")
  stop_all()
end

T.done()
