-- The module table as host scripts find it, and the argument rules of every host function:
-- wrong arguments raise the standard argument error before anything is started, stopped, sent
-- or stored, and extra arguments are ignored.
local T = require "testlib"

local D = Drezinator

local pack = T.pack

-- Exactly the nine fields, no metatable, and eight C functions without upvalues.
do
  T.eq(type(D), "table", "type of Drezinator")
  T.eq(rawget(_G, "Drezinator"), D, "global Drezinator")
  T.eq(debug.getmetatable(D), nil, "metatable of the module table")
  T.eq(D.Version, "3.1.0", "Version")
  T.eq(#D.Version, 5, "length of Version")

  local functions = { "CreateMessage", "InitializeTrain", "DeinitializeTrain", "SetAffinityMask",
    "SetFPSSimulation", "UpdateThink", "SendMessage", "RecvMessage" }
  local expected = { "Version" }
  for _, name in ipairs(functions) do expected[#expected + 1] = name end
  local found = {}
  for key in pairs(D) do found[#found + 1] = tostring(key) end
  table.sort(expected)
  table.sort(found)
  T.eq(table.concat(found, " "), table.concat(expected, " "), "fields of the module table")

  local distinct = {}
  for _, name in ipairs(functions) do
    local f = D[name]
    T.eq(type(f), "function", name)
    T.eq(debug.getinfo(f, "S").what, "C", name .. " is a C function")
    T.eq(debug.getupvalue(f, 1), nil, name .. " has an upvalue")
    T.check(not distinct[f], name .. " is the same function as another field")
    distinct[f] = true
  end
end

-- Train 0 takes the value that a careless conversion of a wrong id would give. A start with a
-- table as id must not reach it, nor start a thread at all: the script of that start would
-- write a file and report.
local victim = 0
local stray_path = os.tmpname()
do
  local stray = T.WORKER_PRELUDE .. string.format([[
local f = io.open(%q, "w") f:write("started") f:close()
report("stray")
]], stray_path)
  T.checkerror("^bad argument #1 to '[^']*' %(number expected, got table%)",
    D.InitializeTrain, {}, stray)
  T.checkerror("^bad argument #1 to '[^']*' %(number expected, got nil%)",
    D.InitializeTrain, nil, stray)
end

-- The victim echoes each message one tick after it has received it, with the time published
-- for that tick, the tick count and SysTime, so that each reply reflects settings made before
-- the message was sent.
D.SetFPSSimulation(5)
D.UpdateThink(5)
D.InitializeTrain(victim, T.WORKER_PRELUDE .. [[
report("victim up")
local pending, ticks = {}, 0
function Think(simulation_time)
  ticks = ticks + 1
  for _, text in ipairs(pending) do
    report(string.format("%s %.17g %d %.17g", text, simulation_time, ticks, SysTime()))
  end
  pending = {}
  while true do
    local m = RecvMessage()
    if not m then break end
    pending[#pending + 1] = m:ReadData(-1)
  end
end
]])
T.eq(T.next_message(victim, "the victim's first report"), "victim up", "the victim's first report")
T.eq(T.read_file(stray_path), "", "a start with a table as id ran its script")
os.remove(stray_path)

-- Sends text to the victim and returns its reply: text, time, tick, SysTime.
local function echo(text, via_id)
  D.SendMessage(T.text_message(text), via_id or victim)
  local reply = T.next_message(victim, "the echo of " .. text)
  local got, time, tick, now = reply:match("^(%S+) (%S+) (%S+) (%S+)$")
  T.eq(got, text, "echo")
  return tonumber(time), tonumber(tick), tonumber(now)
end

-- Every argument error, checked in one table: function, arguments, argument number, expected
-- type and the type found. Ids are those of trains that must stay unregistered.
local unborn = T.unique_id()
local kept = T.text_message("keep")
do
  local cases = {
    { "CreateMessage", pack(), 1, "number", "no value" },
    { "CreateMessage", pack("four"), 1, "number", "string" },
    { "CreateMessage", pack({}), 1, "number", "table" },
    { "InitializeTrain", pack(), 1, "number", "no value" },
    { "InitializeTrain", pack("train", T.WORKER_PRELUDE), 1, "number", "string" },
    { "InitializeTrain", pack(true, T.WORKER_PRELUDE), 1, "number", "boolean" },
    { "InitializeTrain", pack(unborn), 2, "string", "no value" },
    { "InitializeTrain", pack(unborn, nil), 2, "string", "nil" },
    { "InitializeTrain", pack(unborn, {}), 2, "string", "table" },
    { "InitializeTrain", pack(unborn, true), 2, "string", "boolean" },
    { "InitializeTrain", pack(unborn, print), 2, "string", "function" },
    { "DeinitializeTrain", pack(), 1, "number", "no value" },
    { "DeinitializeTrain", pack({}), 1, "number", "table" },
    { "DeinitializeTrain", pack("zero"), 1, "number", "string" },
    { "SetAffinityMask", pack(), 1, "number", "no value" },
    { "SetAffinityMask", pack("all"), 1, "number", "string" },
    { "SetFPSSimulation", pack(), 1, "number", "no value" },
    { "SetFPSSimulation", pack({}), 1, "number", "table" },
    { "SetFPSSimulation", pack("fast"), 1, "number", "string" },
    { "UpdateThink", pack(), 1, "number", "no value" },
    { "UpdateThink", pack("later"), 1, "number", "string" },
    { "UpdateThink", pack(false), 1, "number", "boolean" },
    { "SendMessage", pack(), 1, "msgts", "no value" },
    { "SendMessage", pack({}, victim), 1, "msgts", "table" },
    { "SendMessage", pack("keep", victim), 1, "msgts", "string" },
    { "SendMessage", pack(newproxy(true), victim), 1, "msgts", "userdata" },
    { "SendMessage", pack(io.stdout, victim), 1, "msgts", "userdata" },
    { "SendMessage", pack(kept), 2, "number", "no value" },
    { "SendMessage", pack(kept, "five"), 2, "number", "string" },
    { "SendMessage", pack(kept, {}), 2, "number", "table" },
    { "SendMessage", pack(kept, nil), 2, "number", "nil" },
    { "RecvMessage", pack(), 1, "number", "no value" },
    { "RecvMessage", pack({}), 1, "number", "table" },
  }
  for _, case in ipairs(cases) do
    local name, args, position, expected, got = unpack(case)
    local pattern = string.format("^bad argument #%d to '[^']*' %%(%s expected, got %s%%)$",
      position, expected, got)
    local ok, err = pcall(D[name], unpack(args, 1, args.n))
    T.check(not ok, string.format("%s with %s as argument %d raised no error", name, got,
      position))
    T.check(type(err) == "string" and err:find(pattern),
      string.format("%s with %s as argument %d: error %s", name, got, position, tostring(err)))
  end
end

-- What the failed calls must have left alone.
do
  -- The victim still answers, first of all to this: the refused stops stopped nothing and the
  -- refused sends sent nothing. It sees the time published before the refused UpdateThink.
  T.eq(echo("after-errors"), 5, "time seen after refused UpdateThink calls")

  -- The message that a send refused still holds its bytes and can be sent.
  kept:Seek(0)
  T.eq(kept:ReadData(-1), "keep", "bytes of a message whose send was refused")
  D.SendMessage(kept, victim)
  T.eq(kept:ReadData(-1), nil, "a message that was sent is emptied")
  T.eq(T.next_message(victim, "the refused message, sent again"):match("^%S+"), "keep",
    "the refused message, sent again")

  -- The refused SetFPSSimulation calls stored nothing: after 200 the victim's ticks stay at
  -- least 200 ms apart.
  D.SetFPSSimulation(200)
  for _, bad in ipairs({ {}, "fast" }) do pcall(D.SetFPSSimulation, bad) end
  local _, tick1, at1 = echo("first")
  local _, tick2, at2 = echo("second")
  T.check(tick2 > tick1, "ticks counted on")
  T.check(at2 - at1 >= 0.2 * (tick2 - tick1) - 1e-6,
    string.format("%d ticks in %.6f s after refused SetFPSSimulation calls", tick2 - tick1,
      at2 - at1))
  D.SetFPSSimulation(5)

  -- The starts that were refused for their source registered nothing.
  D.InitializeTrain(unborn, T.WORKER_PRELUDE .. 'report("born " .. TRAIN_ID)')
  T.eq(T.next_message(unborn, "the first start that got through"), "born " .. unborn,
    "start after refused starts")
end

-- Extra arguments are ignored; ids given as numeric strings are converted.
do
  local m = D.CreateMessage(4, "ignored", {})
  T.eq(T.hex(m:ReadData(-1)), "00 00 00 00", "CreateMessage with extra arguments")

  local extra = T.unique_id()
  T.eq(select("#", D.InitializeTrain(extra, T.WORKER_PRELUDE .. 'report("extra")', {}, 99)), 0,
    "results of InitializeTrain")
  T.eq(T.next_message(extra, "the train started with extra arguments"), "extra")
  T.eq(select("#", D.DeinitializeTrain(extra, victim, "more")), 0, "results of DeinitializeTrain")
  D.InitializeTrain(extra, T.WORKER_PRELUDE .. 'report("again")')
  T.eq(T.next_message(extra, "the train started again"), "again",
    "DeinitializeTrain with extra arguments removed the train")
  D.DeinitializeTrain(extra)

  T.eq(select("#", D.UpdateThink(7, 99)), 0, "results of UpdateThink")
  T.eq(select("#", D.SetFPSSimulation(5, 1000)), 0, "results of SetFPSSimulation")
  T.eq(select("#", D.SendMessage(T.text_message("extra"), victim, unborn, {})), 0,
    "results of SendMessage")
  local reply = T.wait_until(function()
    local got = D.RecvMessage(victim, unborn)
    return got and got:ReadData(-1)
  end, "the reply to a message sent with extra arguments")
  T.eq(reply:match("^%S+ %S+"), "extra 7", "reply through calls with extra arguments")

  T.eq(echo("by-string", tostring(victim)), 7, "SendMessage with a numeric string as id")
  D.SendMessage(T.text_message("string-reply"), victim)
  local text = T.wait_until(function()
    local got = D.RecvMessage(tostring(victim))
    return got and got:ReadData(-1)
  end, "a reply received with a numeric string as id")
  T.eq(text:match("^%S+"), "string-reply", "RecvMessage with a numeric string as id")
end

D.DeinitializeTrain(victim)
D.DeinitializeTrain(unborn)
T.wait_for_workers(0, "every worker to end")
T.done()
