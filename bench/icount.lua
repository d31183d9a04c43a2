-- Host script of the instruction counts: run by drezinator-host under callgrind, with
-- --separate-threads=yes and --dump-before=difftime, by bench/run.lua, which reads the counts
-- from callgrind's files. Each path runs as a loop of N1, then of N2 operations; os.difftime is
-- the mark: every call dumps and zeroes the counts of the thread that makes it, so the thread
-- that runs the loops leaves one file per window, and the difference of the two windows divided
-- by N2 - N1 is the cost of one operation, start-up and marks cancelled.
--
--   send N1 N2     host: CreateMessage(64) + WriteData 64 B + SendMessage to a draining train
--   create N1 N2   host: CreateMessage(64), dropped
--   write N1 N2    host: Seek(0) + WriteData 64 B on one message
--   recv N1 N2     host: RecvMessage of a train that sends nothing
--   frame N1 N2 TRAINS
--                  host: per train of TRAINS draining trains, RecvMessage (nothing waiting) +
--                  CreateMessage(32) + SendMessage; N1 and N2 count frames
--   drop N1 N2     worker: RecvMessage of a waiting 64 B message, dropped
--   tick S1 S2     worker: ticks of an empty Think with no pause, two trains that live S1 and
--                  S2 seconds: run.lua compares their threads' totals and tick counts
--
-- Every window starts after a full collection and ends with two, so that each message dropped
-- in it is freed in it: the cycle that finds a userdata with a finaliser dead runs the finaliser,
-- and only the next one frees its memory. Prints "ok 1" once the loops did what they say.
local D = Drezinator
local Create, Send, Recv = D.CreateMessage, D.SendMessage, D.RecvMessage
local mark = os.difftime

local path, n1, n2, trains = ...
n1, n2, trains = tonumber(n1), tonumber(n2), tonumber(trains)
local payload = string.rep("x", 64)

local threads = require("proc_status").threads
local base_threads = threads()

-- Stops the trains and waits until their threads have ended, `others` trains still running.
local function stop(ids, others)
  for _, id in ipairs(ids) do D.DeinitializeTrain(id) end
  while threads() > base_threads + (others or 0) do Host.Sleep(0.001) end
end

-- Warms the loop up with N1 operations, then runs the two windows.
local function windows(loop)
  loop(n1)
  for _, n in ipairs({ n1, n2 }) do
    collectgarbage()
    mark(0)
    loop(n)
    collectgarbage()
    collectgarbage()
    mark(0)
  end
end

local DRAIN = "local Recv = RecvMessage\nfunction Think() while Recv() do end end\n"

local paths = {}

function paths.send()
  D.SetFPSSimulation(1)
  D.InitializeTrain(1, DRAIN)
  windows(function(n)
    for _ = 1, n do
      local m = Create(64)
      m:WriteData(payload)
      Send(m, 1)
    end
  end)
  stop({ 1 })
  return true
end

function paths.create()
  windows(function(n)
    for _ = 1, n do local _ = Create(64) end
  end)
  return true
end

function paths.write()
  local m = Create(64)
  windows(function(n)
    for _ = 1, n do
      m:Seek(0)
      m:WriteData(payload)
    end
  end)
  return m:Tell() == 64
end

function paths.recv()
  D.SetFPSSimulation(1)
  D.InitializeTrain(1, "function Think() end")
  local got = false
  windows(function(n)
    for _ = 1, n do
      if Recv(1) then got = true end
    end
  end)
  stop({ 1 })
  return not got
end

function paths.frame()
  D.SetFPSSimulation(5)
  local ids = {}
  for id = 1, trains do
    ids[id] = id
    D.InitializeTrain(id, DRAIN)
  end
  local got = false
  windows(function(n)
    for _ = 1, n do
      for id = 1, trains do
        if Recv(id) then got = true end
        Send(Create(32), id)
      end
    end
  end)
  stop(ids)
  return not got
end

-- The worker receives once the host has queued every message and published time 1; one
-- message more than the loops take must be left, and no other.
local DROP = [[
local Recv, Send, Create = RecvMessage, SendMessage, CreateMessage
local mark = os.difftime
local N1, N2 = %d, %d
local function drop(n)
  for _ = 1, n do Recv() end
end
local done = false
function Think(time)
  if done or time < 1 then return end
  done = true
  drop(N1)
  for _, n in ipairs({ N1, N2 }) do
    collectgarbage()
    mark(0)
    drop(n)
    collectgarbage()
    collectgarbage()
    mark(0)
  end
  local last, none = Recv(), Recv()
  local m = Create(2)  -- a typed write needs a byte to spare
  m:WriteUInt8((last and not none) and 1 or 0)
  Send(m)
end
]]

function paths.drop()
  D.SetFPSSimulation(1)
  D.InitializeTrain(1, string.format(DROP, n1, n2))
  for _ = 1, 2 * n1 + n2 + 1 do
    local m = Create(64)
    m:WriteData(payload)
    Send(m, 1)
  end
  D.UpdateThink(1)
  local m
  repeat
    Host.Sleep(0.01)
    m = Recv(1)
  until m
  stop({ 1 })
  return m:ReadUInt8() == 1
end

-- Two trains with an empty Think tick side by side, with no pause, for n1 and n2 seconds.
function paths.tick()
  D.SetFPSSimulation(0)
  D.InitializeTrain(1, "function Think() end")
  D.InitializeTrain(2, "function Think() end")
  Host.Sleep(n1)
  stop({ 1 }, 1)
  Host.Sleep(n2 - n1)
  stop({ 2 })
  return true
end

local f = assert(paths[path], "unknown path " .. tostring(path))
print("ok " .. (f() and 1 or 0))
