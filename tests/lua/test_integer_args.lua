-- Integer arguments mean on every build what the 32-bit deliverable's LuaJIT makes of them: the
-- number truncated toward zero when that fits in 32 bits, else -2147483648 (NaN and infinities
-- too); numeric strings are numbers; anything else is the same argument error. The expectations
-- are what the i686 build gives.
local T = require "testlib"

local D = Drezinator
local MIN = -2147483648

-- { argument, the 32-bit value it stands for }
local values = {
  { 0, 0 }, { 7, 7 }, { -7, -7 }, { 2.9, 2 }, { -2.9, -2 }, { 0.5, 0 }, { -0.5, 0 },
  { 2147483647, 2147483647 }, { 2147483647.9, 2147483647 }, { 2147483648, MIN },
  { -2147483648, MIN }, { -2147483648.9, MIN }, { -2147483649, MIN },
  { 2 ^ 32 - 1, MIN }, { 2 ^ 32 + 7, MIN }, { -2 ^ 32 + 7, MIN }, { 2 ^ 32 + 5.5, MIN },
  { 2 ^ 53 + 2, MIN }, { 2 ^ 63, MIN }, { 1e300, MIN }, { -1e300, MIN },
  { math.huge, MIN }, { -math.huge, MIN }, { 0 / 0, MIN },
  { "12", 12 }, { " 0x10 ", 16 }, { "-2.7", -2 }, { "4294967303", MIN },
}

local function unsigned(v) return v < 0 and v + 2 ^ 32 or v end

-- Train ids: the train started under the argument answers under its 32-bit id and reports it as
-- TRAIN_ID; stopping under the argument stops that train.
do
  D.SetFPSSimulation(5)
  local source = T.WORKER_PRELUDE .. [[
report(string.format("%.17g", TRAIN_ID))
function Think()
  local m = RecvMessage()
  if m then report("echo " .. m:ReadData(-1)) end
end
]]
  for _, case in ipairs(values) do
    local arg, id = case[1], case[2]
    local what = "train " .. tostring(arg)
    T.wait_for_workers(0, "the previous train to end")
    D.InitializeTrain(arg, source)
    T.eq(tonumber(T.next_message(id, what)), id, "TRAIN_ID of " .. what)
    D.SendMessage(T.text_message("x"), arg)
    T.eq(T.next_message(id, what .. " echoing"), "echo x", what)
    D.SendMessage(T.text_message("y"), id)
    T.eq(T.next_message(arg, what .. " echoing again"), "echo y", what)
    D.DeinitializeTrain(arg)
    T.wait_for_workers(0, what .. " to stop")
  end
end

-- Sizes, Seek offsets and ReadData counts: negative sizes are refused; offsets and counts are
-- the 32-bit value taken as unsigned, so negative ones reach the end.
do
  local text = "abcdefghijklmnop"
  for _, case in ipairs(values) do
    local arg, v = case[1], case[2]
    local what = tostring(arg)
    if v < 0 then
      T.checkerror("bad argument #1 to '[^']*' %(size must not be negative%)",
        D.CreateMessage, arg)
    elseif v <= 64 then
      local m = D.CreateMessage(arg)
      m:Seek(-1)
      T.eq(m:Tell(), v, "size of CreateMessage(" .. what .. ")")
    end
    local m = T.text_message(text)
    m:Seek(arg)
    T.eq(m:Tell(), math.min(unsigned(v), #text), "Seek(" .. what .. ")")
    m:Seek(3)
    T.eq(m:ReadData(arg), text:sub(4, 3 + math.min(unsigned(v), #text - 3)),
      "ReadData(" .. what .. ")")
  end
end

-- Affinity masks, in a worker so that the host's thread keeps its CPUs: the 32-bit value's bits
-- are the CPUs; a mask with no CPU the thread may run on changes nothing.
do
  local cases = { { 1, "0" }, { 2 ^ 32 + 1, MIN }, { -2 ^ 32 + 1, MIN }, { 2 ^ 33 + 1, MIN },
    { 1.5, "0" }, { "1", "0" } }
  local id = T.unique_id()
  D.InitializeTrain(id, T.WORKER_PRELUDE .. [[
local function cpus()
  local f = assert(io.open("/proc/thread-self/status"))
  local status = f:read("*a")
  f:close()
  return assert(status:match("Cpus_allowed_list:%s*(%S+)"))
end
SetAffinityMask(-1)  -- every CPU, as after each case below, whatever the host started with
local all = cpus()
report(all)
function Think()
  local m = RecvMessage()
  if not m then return end
  local text = m:ReadData(-1)
  SetAffinityMask(tonumber(text) or text:sub(2))
  report(cpus())
  SetAffinityMask(-1)  -- every CPU again
end
]])
  local all = T.next_message(id, "the worker's CPUs")
  local has31 = false
  for first, last in all:gmatch("(%d+)-?(%d*)") do
    if tonumber(first) <= 31 and (tonumber(last) or tonumber(first)) >= 31 then has31 = true end
  end
  for _, case in ipairs(cases) do
    local arg, expected = case[1], case[2]
    if expected == MIN then expected = has31 and "31" or all end
    local text = type(arg) == "string" and "s" .. arg or string.format("%.17g", arg)
    D.SendMessage(T.text_message(text), id)
    T.eq(T.next_message(id, "CPUs after " .. text), expected, "SetAffinityMask(" .. text .. ")")
  end
  D.DeinitializeTrain(id)
end

-- Pauses: every value out of range is negative, so a train keeps ticking with no pause.
do
  for _, arg in ipairs({ 2 ^ 32 + 1e6, 2 ^ 31 + 1e6, math.huge, "4294967396" }) do
    D.SetFPSSimulation(arg)
    local id = T.unique_id()
    D.InitializeTrain(id, T.WORKER_PRELUDE .. [[
local ticks = 0
function Think()
  ticks = ticks + 1
  if ticks == 3 then report("ticked") end
end
]])
    T.eq(T.next_message(id, "three ticks after SetFPSSimulation(" .. tostring(arg) .. ")"),
      "ticked", tostring(arg))
    D.DeinitializeTrain(id)
  end
  D.SetFPSSimulation(5)
end

-- What is no number is the same argument error everywhere (called through pcall, the function
-- has no name in it).
for _, bad in ipairs({ "x", "", {}, true }) do
  local got = type(bad)
  T.checkerror("bad argument #1 to '[^']*' %(number expected, got " .. got .. "%)",
    D.CreateMessage, bad)
  T.checkerror("bad argument #1 to '[^']*' %(number expected, got " .. got .. "%)",
    D.DeinitializeTrain, bad)
  T.checkerror("bad argument #2 to '[^']*' %(number expected, got " .. got .. "%)",
    D.SendMessage, D.CreateMessage(1), bad)
  T.checkerror("bad argument #2 to '[^']*' %(number expected, got " .. got .. "%)",
    D.CreateMessage(1).Seek, D.CreateMessage(1), bad)
end
T.checkerror("bad argument #1 to '[^']*' %(number expected, got no value%)",
  D.SetFPSSimulation)

T.done()
