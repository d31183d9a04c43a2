-- Host script of the benchmarks: run by drezinator-host against the real module, it measures one
-- figure and prints "key value" lines for bench/run.lua.
--
--   roundtrip A B N SIZE...    host busy-polls a 16 B..1 MiB message echoed by a worker, ns
--   create N SIZE...           CreateMessage(SIZE) on the host, collection included, ns
--   oneway DIR A B N SIZE ACK WINDOW COLLECT WRITE
--                              create + write + send SIZE bytes, DIR h2w or w2h, msg/s;
--                              WRITE 1 writes the whole message with WriteData, 0 nothing;
--                              the receiver drains each Think and acknowledges every ACK
--                              messages, the sender keeps at most WINDOW unacknowledged
--                              (0: no limit), COLLECT 1 makes the receiver collect at each ack
--   stream A B N SIZE ACK WINDOW COLLECT
--                              oneway h2w with every message written whole; SIZE is a size
--                              or "mixed": sizes from 16 B to 64 KiB, evenly on a log scale
--   sweep A B TRAINS ROUNDS    host frame over TRAINS idle trains (at least 1,000 calls per
--                              frame): RecvMessage on each (recv),
--                              and RecvMessage + CreateMessage(32) + SendMessage (send),
--                              ns per train; resident KiB per idle train (rss); seconds
--                              until every train started and ticked once (ticked), and from
--                              the first DeinitializeTrain until every thread ended (ended)
--   init A B COUNT SPACING     host thread time inside InitializeTrain, us (one line per call)
--   scale N SECONDS            work units per second of N trains running a CPU-bound Think
--   lateness B MS COUNT        lateness of each tick beyond MS ms, us (one line per tick)
--
-- A is the host's CPU, B the workers'.
local D = Drezinator
local Time, Sleep = Host.Time, Host.Sleep
local Create, Send, Recv = D.CreateMessage, D.SendMessage, D.RecvMessage

local args = { ... }
local figure = table.remove(args, 1)
local function num(i) return assert(tonumber(args[i]), "argument " .. i) end

local function out(key, value) io.write(key, " ", string.format("%.6g", value), "\n") end

local function pin_host(cpu) D.SetAffinityMask(2 ^ cpu) end
local function pin_line(cpu) return string.format("SetAffinityMask(%d)\n", 2 ^ cpu) end

-- Busy-polls train id until it sends something.
local function await(id)
  while true do
    local m = Recv(id)
    if m then return m end
  end
end

local ECHO = [[
local Recv, Send = RecvMessage, SendMessage
function Think()
  for _ = 1, 20000 do
    local m = Recv()
    if m then Send(m) end
  end
end
]]

local function roundtrip()
  local a, b, n = num(1), num(2), num(3)
  pin_host(a)
  D.SetFPSSimulation(0)
  D.InitializeTrain(1, pin_line(b) .. ECHO)
  for i = 4, #args do
    local size = num(i)
    local m = Create(size)
    for _ = 1, 1000 do
      Send(m, 1)
      m = await(1)
    end
    local start = Time()
    for _ = 1, n do
      Send(m, 1)
      m = await(1)
    end
    out("size" .. size, (Time() - start) * 1e9 / n)
  end
  D.DeinitializeTrain(1)
end

local function create()
  local n = num(1)
  for i = 2, #args do
    local size = num(i)
    local count = math.max(50, math.floor(n * 64 / math.max(64, size)))
    for _ = 1, math.floor(count / 10) do local _ = Create(size) end
    local start = Time()
    for _ = 1, count do local _ = Create(size) end
    out("size" .. size, (Time() - start) * 1e9 / count)
  end
end

-- The receiving side of a one-way stream, as a train script or the host's loop: drains what is
-- waiting and acknowledges with the count so far.
local RECEIVER = [[
local Recv, Send, Create = RecvMessage, SendMessage, CreateMessage
local N, ACK, COLLECT = %d, %d, %d
local got = 0
function Think()
  while true do
    local m = Recv()
    if not m then break end
    got = got + 1
    if got %% ACK == 0 or got == N then
      if COLLECT == 1 then collectgarbage() end
      local a = Create(8)
      a:WriteInt32(got)
      Send(a)
    end
  end
end
]]

local SENDER = [[
local Recv, Send, Create = RecvMessage, SendMessage, CreateMessage
local N, SIZE, WRITE = %d, %d, %d
local payload = string.rep("x", SIZE)
Send(Create(1))  -- up
function Think()
  if not Recv() then return end
  for _ = 1, N do
    local m = Create(SIZE)
    if WRITE == 1 then m:WriteData(payload) end
    Send(m)
  end
end
]]

local function oneway()
  local dir, a, b, n, size = args[1], num(2), num(3), num(4), num(5)
  local ack, window, collect, write = num(6), num(7), num(8), num(9) == 1
  pin_host(a)
  D.SetFPSSimulation(0)
  if dir == "h2w" then
    D.InitializeTrain(1, pin_line(b) .. string.format(RECEIVER, n, ack, collect))
    local payload = string.rep("x", size)
    local acked = 0
    local start = Time()
    for i = 1, n do
      local m = Create(size)
      if write then m:WriteData(payload) end
      Send(m, 1)
      while window > 0 and i - acked >= window do
        local r = Recv(1)
        if r then acked = r:ReadInt32() end
      end
    end
    while acked < n do acked = await(1):ReadInt32() end
    out("rate", n / (Time() - start))
  else
    D.InitializeTrain(1, pin_line(b) .. string.format(SENDER, n, size, write and 1 or 0))
    await(1)  -- up
    local got = 0
    local start = Time()
    Send(Create(1), 1)
    while got < n do
      if Recv(1) then got = got + 1 end
    end
    out("rate", n / (Time() - start))
  end
  D.DeinitializeTrain(1)
end

-- Like oneway h2w, each message written whole, of one size or of sizes 16 B to 64 KiB in turn.
local function stream()
  local a, b, n, size = num(1), num(2), num(3), args[4]
  local ack, window, collect = num(5), num(6), num(7)
  local sizes = {}
  if size == "mixed" then
    local x = 12345
    for i = 1, 251 do
      x = (x * 1103515245 + 12345) % 2147483648
      sizes[i] = math.floor(2 ^ (4 + 12 * x / 2147483648))
    end
  else
    sizes[1] = num(4)
  end
  local most = math.max(unpack(sizes))
  local payload = string.rep("x", most)  -- WriteData drops what does not fit
  pin_host(a)
  D.SetFPSSimulation(0)
  D.InitializeTrain(1, pin_line(b) .. string.format(RECEIVER, n, ack, collect))
  local acked, count = 0, #sizes
  local start = Time()
  for i = 1, n do
    local m = Create(sizes[i % count + 1])
    m:WriteData(payload)
    Send(m, 1)
    while window > 0 and i - acked >= window do
      local r = Recv(1)
      if r then acked = r:ReadInt32() end
    end
  end
  while acked < n do acked = await(1):ReadInt32() end
  out("rate", n / (Time() - start))
  D.DeinitializeTrain(1)
end

local function resident_kib()
  local f = assert(io.open("/proc/self/statm"))
  local _, resident = f:read("*n", "*n")
  f:close()
  return resident * 4
end

local IDLE = [[
local Recv, Send, Create = RecvMessage, SendMessage, CreateMessage
Send(Create(1))
function Think()
  while Recv() do end
end
]]

local threads = require("proc_status").threads

local function median(list)
  table.sort(list)
  return list[math.floor((#list + 1) / 2)]
end

local function sweep()
  local a, b, trains, rounds = num(1), num(2), num(3), num(4)
  pin_host(a)
  local before, base_threads = resident_kib(), threads()
  local t0 = Time()
  for id = 1, trains do D.InitializeTrain(id, pin_line(b) .. IDLE) end
  for id = 1, trains do await(id) end
  out("ticked", Time() - t0)
  Sleep(0.5)  -- every train has ticked a few times
  out("rss", (resident_kib() - before) / trains)
  -- Few trains are swept several times per frame, so that the clock's cost does not count.
  local passes = math.ceil(1000 / trains)
  local calls = passes * trains
  local recv, send = {}, {}
  for r = 1, rounds do
    local start = Time()
    for _ = 1, passes do
      for id = 1, trains do Recv(id) end
    end
    recv[r] = (Time() - start) * 1e9 / calls
    Sleep(0.005)
    start = Time()
    for _ = 1, passes do
      for id = 1, trains do
        Recv(id)
        Send(Create(32), id)
      end
    end
    send[r] = (Time() - start) * 1e9 / calls
    Sleep(0.005)
  end
  out("recv", median(recv))
  out("send", median(send))
  t0 = Time()
  for id = 1, trains do D.DeinitializeTrain(id) end
  while threads() > base_threads do Sleep(0.001) end
  out("ended", Time() - t0)
end

local function init()
  local a, b, count, spacing = num(1), num(2), num(3), num(4)
  pin_host(a)
  local source = pin_line(b) .. "function Think() end\n"
  for id = 1, count do
    local start = Time()
    D.InitializeTrain(id, source)
    out("us", (Time() - start) * 1e6)
    Sleep(spacing)
  end
  for id = 1, count do D.DeinitializeTrain(id) end
end

local BUSY = [[
local Send, Create = SendMessage, CreateMessage
function Think()
  local x = 1
  for _ = 1, 200000 do x = (x * 1664525 + 1013904223) % 4294967296 end
  Send(Create(1))
end
]]

local function scale()
  local n, seconds = num(1), num(2)
  D.SetFPSSimulation(0)
  for id = 1, n do D.InitializeTrain(id, BUSY) end
  for id = 1, n do await(id) end
  local function drain()
    local got = 0
    for id = 1, n do
      while Recv(id) do got = got + 1 end
    end
    return got
  end
  drain()
  local start, got = Time(), 0
  while Time() - start < seconds do
    Sleep(0.005)
    got = got + drain()
  end
  out("rate", got / (Time() - start))
  for id = 1, n do D.DeinitializeTrain(id) end
end

local LATE = [[
local Send, Create = SendMessage, CreateMessage
local MS, COUNT = %d, %d
local last, late = nil, {}
function Think(_, elapsed)
  if last and #late < COUNT then
    late[#late + 1] = (elapsed - last) * 1e6 - MS * 1e3
    if #late == COUNT then
      local m = Create(COUNT * 4 + 1)
      for _, v in ipairs(late) do m:WriteFloat(v) end
      Send(m)
    end
  end
  last = elapsed
end
]]

local function lateness()
  local b, ms, count = num(1), num(2), num(3)
  D.SetFPSSimulation(ms)
  D.InitializeTrain(1, pin_line(b) .. string.format(LATE, ms, count))
  local m
  repeat
    Sleep(0.001)
    m = Recv(1)
  until m
  for _ = 1, count do out("us", m:ReadFloat()) end
  D.DeinitializeTrain(1)
end

local figures = {
  roundtrip = roundtrip,
  create = create,
  oneway = oneway,
  stream = stream,
  sweep = sweep,
  init = init,
  scale = scale,
  lateness = lateness,
}
assert(figures[figure], "unknown figure " .. tostring(figure))()
