-- Receiving and sending while the host state runs out of memory: a failed receive must lose no
-- message and duplicate none, a failed send must leave the buffer whole, and neither may leave
-- the registry locked.
local T = require "testlib"

local D = Drezinator
D.SetFPSSimulation(2)

local K = 6

local count = T.count

-- Sends K numbered messages at once: message i holds UInt32 i and then i + 1 bytes of a letter.
local SENDER = string.format([[
for i = 1, %d do
  local m = CreateMessage(4 + i + 1)
  m:WriteUInt32(i)
  m:WriteData(string.rep(string.char(64 + i), i + 1))
  SendMessage(m)
end
]], K)

local start, stop_all = T.trains("")

-- One receive with `grants` more allocations of the host state allowed.
local function attempt_receive(id, grants)
  Host.FailAllocations(grants)
  local ok, result = pcall(D.RecvMessage, id)
  Host.FailAllocations()
  return ok, result
end
-- The trace compiler allocates too; keep it out of the window in which allocations fail.
if jit then jit.off(attempt_receive, true) end

-- Receives K messages, each first with no allocation granted, then one more after each memory
-- error. Returns the numbers in the order received and the memory errors met per message. A
-- lost message shows as a timeout, a duplicate as a wrong number.
local function receive_failing(id)
  local numbers, failures, grants = {}, {}, 0
  T.wait_until(function()
    local ok, m = attempt_receive(id, grants)
    local index = #numbers + 1
    if not ok then
      T.check(type(m) == "string" and m:find("not enough memory", 1, true),
              "receive with " .. grants .. " allocations: " .. tostring(m))
      failures[index] = (failures[index] or 0) + 1
      grants = grants + 1
      T.check(grants < 1000, "receive never succeeds")
    elseif m ~= nil then
      local n = m:ReadUInt32()
      numbers[index] = n
      T.eq(m:ReadData(-1), string.rep(string.char(64 + index), index + 1), "contents of " .. index)
      grants = 0
    end  -- else nothing has been queued yet: retry with the same grant
    return #numbers == K
  end, "all messages under failing allocations")
  return numbers, failures
end

local function check_numbers(numbers, what)
  for i = 1, K do T.eq(numbers[i], i, what .. ": message " .. i) end
end

-- Every function that takes the registry lock must still return: a lock left held would hang
-- the next one. None of this waits for a worker.
local function check_registry_usable(id)
  local fresh = T.unique_id()
  T.eq(count(D.RecvMessage(fresh)), 0, "receive from an unregistered id")
  D.SendMessage(D.CreateMessage(1), fresh)
  D.InitializeTrain(fresh, "")
  D.SendMessage(D.CreateMessage(1), fresh)
  D.DeinitializeTrain(fresh)
  D.DeinitializeTrain(id)
  T.eq(count(D.RecvMessage(id)), 0, "receive after DeinitializeTrain")
end

-- First, while the host state has no message metatable: the first receive also builds it, so
-- it fails at more points than the later ones. No CreateMessage or receive may come before.
do
  local id = start(SENDER)
  local numbers, failures = receive_failing(id)
  check_numbers(numbers, "first receives in the host")
  T.eq(count(D.RecvMessage(id)), 0, "nothing after the K messages")
  T.check((failures[1] or 0) > 1, "the first receive fails while building the metatable")
  for i = 2, K do
    T.eq(failures[i], 1, "a later receive allocates the buffer and nothing else, message " .. i)
  end
  local mt = getmetatable(D.CreateMessage(1))
  local fields = 0
  for _ in pairs(mt) do fields = fields + 1 end
  T.eq(fields, 20, "the metatable is whole after the failures")
  T.check(debug.getregistry().msgts == mt, "the registered metatable is the one buffers get")
  check_registry_usable(id)
  stop_all()
end

-- Again with the metatable in place: each receive fails once, at the buffer, and loses nothing.
do
  local id = start(SENDER .. 'local m = CreateMessage(0) SendMessage(m)')
  local numbers, failures = receive_failing(id)
  check_numbers(numbers, "later receives")
  for i = 1, K do T.eq(failures[i], 1, "failures of message " .. i) end
  local zero = T.wait_until(function() return D.RecvMessage(id) end, "the closing message")
  T.eq(zero:ReadData(1), "", "the closing size-0 message")
  T.eq(count(D.RecvMessage(id)), 0, "nothing after the closing message")
  check_registry_usable(id)
  stop_all()
end

-- Sending while allocations fail: each attempt either sends (the buffer is emptied and the
-- message arrives once) or raises a memory error and leaves the buffer whole to be sent again.
do
  local id = start([[
    local seen = {}
    function Think()
      while true do
        local m = RecvMessage()
        if not m then return end
        seen[#seen + 1] = tostring(m:ReadUInt32())
        if #seen == 8 then
          local reply = CreateMessage(64)
          reply:WriteData(table.concat(seen, ","))
          SendMessage(reply)
        end
      end
    end
  ]])
  local function attempt_send(m, grants)
    Host.FailAllocations(grants)
    local ok, err = pcall(D.SendMessage, m, id)
    Host.FailAllocations()
    return ok, err
  end
  if jit then jit.off(attempt_send, true) end
  for i = 1, 8 do
    local m = D.CreateMessage(5)
    m:WriteUInt32(i)
    local ok, err = attempt_send(m, i % 4)
    if ok then
      T.eq(count(m:ReadData(-1)), 0, "a send that returned emptied the buffer")
    else
      T.check(tostring(err):find("not enough memory", 1, true), "send error: " .. tostring(err))
      m:Seek(0)
      T.eq(m:ReadUInt32(), i, "a failed send keeps the bytes")
      D.SendMessage(m, id)
    end
  end
  local reply = T.wait_until(function() return D.RecvMessage(id) end, "the worker's list")
  T.eq(reply:ReadData(-1):match("^[%d,]*"), "1,2,3,4,5,6,7,8", "each message arrived once")
  check_registry_usable(id)
  stop_all()
end

T.done()
