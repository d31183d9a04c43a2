-- Values a script plants where the module keeps its own: in the registry under the name of the
-- message metatable, as the upvalue of a worker's functions (their holder), as a holder's
-- metatable, as the argument of a finaliser. None may crash the process; each case gives the behaviour named
-- in its expectation. Forging a registry entry found by walking the registry, is no planted mistake but deliberate work with the debug library, which
-- like ffi is for trusted code.
local T = require "testlib"

local D = Drezinator
D.SetFPSSimulation(5)
local registry = debug.getregistry()

-- The host's registry: what is stored under "msgts" neither breaks CreateMessage nor passes a
-- foreign userdata off as a message.
do
  local id = T.unique_id()
  D.InitializeTrain(id, T.WORKER_PRELUDE .. [[
function Think() local m = RecvMessage() if m then report("got " .. m:ReadData(-1)) end end
]])
  local own = getmetatable(D.CreateMessage(1))
  T.check(registry.msgts == own, "the message metatable is registered as msgts")
  local cases = {
    { "a string", "not a table" },
    { "a file's metatable", getmetatable(io.stdout) },
  }
  for _, case in ipairs(cases) do
    registry.msgts = case[2]
    local m = D.CreateMessage(4)
    m:WriteUInt8(7)
    m:Seek(0)
    T.eq(m:ReadUInt8(), 7, "a message made with " .. case[1] .. " under msgts")
    T.checkerror("bad argument #1 to '%?' %(msgts expected, got userdata%)", D.SendMessage,
      io.stdout, id)
    T.checkerror("bad argument #1 to '%?' %(msgts expected, got userdata%)", m.ReadUInt8,
      io.stdout)
    T.checkerror("bad argument #1 to '%?' %(msgts expected, got no value%)", m.WriteUInt8)
    D.SendMessage(T.text_message(case[1]), id)
    T.eq(T.next_message(id, "the train's answer"), "got " .. case[1], "sending with " .. case[1])
  end
  registry.msgts = own
  D.DeinitializeTrain(id)
end

-- A worker's functions with planted upvalues, and the holders' finalisers called by hand. Each
-- case runs in a train of its own: it plants, calls, restores what it planted, and reports what
-- the calls gave; the report must read as its expectation.

-- A chunk that sends with `value` planted as upvalue `index` of SendMessage, then restores it;
-- it reports how many results the send gave and how many the emptied message's read gives.
local function send_planted(index, value)
  return string.format([[
local m = CreateMessage(4)
local _, saved = debug.getupvalue(SendMessage, %d)
debug.setupvalue(SendMessage, %d, %s)
local results = count(SendMessage(m))
debug.setupvalue(SendMessage, %d, saved)
report(join(" ", results, count(m:ReadData(-1))))
]], index, index, value, index)
end

local cases = {
  { "a string as SendMessage's holder", [[
local m = CreateMessage(4)
local _, holder = debug.getupvalue(SendMessage, 1)
debug.setupvalue(SendMessage, 1, "x")
local results = count(SendMessage(m))
debug.setupvalue(SendMessage, 1, holder)
report(join(" ", results, count(m:ReadData(-1)), m:Tell()))
]], "0 0 0" },
  { "a message as SendMessage's holder", send_planted(1, "CreateMessage(64)"), "0 0" },
  { "the receiving holder as SendMessage's holder",
    send_planted(1, "select(2, debug.getupvalue(RecvMessage, 1))"), "0 0" },
  { "SysTime's start as SendMessage's holder",
    send_planted(1, "select(2, debug.getupvalue(SysTime, 1))"), "0 0" },
  { "a message with the sending holder's metatable as SendMessage's holder", [[
local m, planted = CreateMessage(4), CreateMessage(64)
local _, holder = debug.getupvalue(SendMessage, 1)
local own = debug.getmetatable(planted)
debug.setmetatable(planted, debug.getmetatable(holder))
debug.setupvalue(SendMessage, 1, planted)
local results = count(SendMessage(m))
debug.setupvalue(SendMessage, 1, holder)
debug.setmetatable(planted, own)
report(join(" ", results, count(m:ReadData(-1)), count(planted:ReadData(-1))))
]], "0 0 1" },
  { "the receiving holder with the sending holder's metatable as SendMessage's holder", [[
local m = CreateMessage(4)
local _, holder = debug.getupvalue(SendMessage, 1)
local _, receiver = debug.getupvalue(RecvMessage, 1)
local own = debug.getmetatable(receiver)
debug.setmetatable(receiver, debug.getmetatable(holder))
debug.setupvalue(SendMessage, 1, receiver)
local results = count(SendMessage(m))
debug.setupvalue(SendMessage, 1, holder)
debug.setmetatable(receiver, own)
report(join(" ", results, count(m:ReadData(-1))))
]], "0 0" },
  { "the sending holder without a metatable", [[
local _, holder = debug.getupvalue(SendMessage, 1)
local own = debug.getmetatable(holder)
debug.setmetatable(holder, nil)
local m = CreateMessage(4)
m:WriteData("bare")
SendMessage(m)
debug.setmetatable(holder, own)
report(join(" ", count(m:ReadData(-1)), "sent"))
]], "bare" },
  { "an emptied registry", T.EMPTY_REGISTRY .. [[
report(join(" ", type(SysTime()), count(RecvMessage())))
]], "number 0" },
  { "false as SysTime's start", [[
local _, start = debug.getupvalue(SysTime, 1)
debug.setupvalue(SysTime, 1, false)
local planted = count(SysTime())
debug.setupvalue(SysTime, 1, start)
report(join(" ", planted, type(SysTime())))
]], "0 number" },
  { "a holder as SysTime's start", [[
local _, start = debug.getupvalue(SysTime, 1)
debug.setupvalue(SysTime, 1, select(2, debug.getupvalue(SendMessage, 1)))
local planted = count(SysTime())
debug.setupvalue(SysTime, 1, start)
report(join(" ", planted, type(SysTime())))
]], "0 number" },
  { "a string and the sending holder as RecvMessage's holder", [[
local _, holder = debug.getupvalue(RecvMessage, 1)
report("ready")
local deadline = os.clock() + 60
local waiting
repeat
  debug.setupvalue(RecvMessage, 1, "x")
  local planted = count(RecvMessage())
  debug.setupvalue(RecvMessage, 1, select(2, debug.getupvalue(SendMessage, 1)))
  planted = planted + count(RecvMessage())
  debug.setupvalue(RecvMessage, 1, holder)
  assert(planted == 0, "a planted holder received")
  waiting = RecvMessage()
until waiting or os.clock() > deadline
report(join(" ", "received", waiting and waiting:ReadData(-1)))
]], "received from the host" },
  { "finalisers of the holders called with wrong values", [[
local sender = select(2, debug.getupvalue(SendMessage, 1))
local receiver = select(2, debug.getupvalue(RecvMessage, 1))
local start = select(2, debug.getupvalue(SysTime, 1))
local wrong = { "x", false, 0, CreateMessage(64), newproxy(true), io.stdout }
local results = 0
for _, gc in ipairs({ getmetatable(sender).__gc, getmetatable(receiver).__gc,
    getmetatable(start).__gc }) do
  results = results + count(gc())
  for _, value in ipairs(wrong) do results = results + count(gc(value)) end
end
results = results + count(getmetatable(sender).__gc(receiver))
results = results + count(getmetatable(receiver).__gc(sender))
report(join(" ", results, "still sending"))
]], "0 still sending" },
  { "the worker's registry", [[
local registry = debug.getregistry()
registry.msgts = "x"
local m = CreateMessage(4)
registry.msgts = getmetatable(io.stdout)
local ok, err = pcall(SendMessage, io.stdout)
registry.msgts = getmetatable(m)
report(join(" ", m:Tell(), ok, err))
]], "0 false bad argument #1 to '?' (msgts expected, got userdata)" },
}

local trains = {}
for i, case in ipairs(cases) do
  trains[i] = T.unique_id()
  D.InitializeTrain(trains[i], T.WORKER_PRELUDE .. case[2])
end
for i, case in ipairs(cases) do
  local got = T.next_message(trains[i], case[1])
  if got == "ready" then
    D.SendMessage(T.text_message("from the host"), trains[i])
    got = T.next_message(trains[i], case[1])
  end
  T.eq(got, case[3], case[1])
  D.DeinitializeTrain(trains[i])
end

T.done()
