-- Train side of a two-message protocol; the host side is host.lua beside this file.
--
-- Kind 1, host to train, "set target speed" (6 bytes):
--   offset 0  UInt8  1
--   offset 1  Float  target speed, m/s
--   offset 5  (spare: a typed value needs one byte behind it)
-- Kind 2, train to host, "state report" (8 bytes):
--   offset 0  UInt8   2
--   offset 1  Float   speed, m/s
--   offset 5  UInt16  report counter, 0 to 65535, then 0 again
--   offset 7  (spare)

local SET_TARGET, STATE = 1, 2
local ACCELERATION = 20 -- m/s^2, towards the target in either direction

local speed, target = 0.0, 0.0
local reports = 0
local last_elapsed = 0.0

-- Takes every waiting message; the newest target wins. Unknown kinds are skipped, so host and
-- train can add kinds one at a time.
local function read_commands()
  while true do
    local m = RecvMessage()
    if not m then return end
    if m:ReadUInt8() == SET_TARGET then
      target = m:ReadFloat() or target -- nil would mean a message too short for a Float
    end
  end
end

local function report()
  local m = CreateMessage(8)
  m:WriteUInt8(STATE)
  m:WriteFloat(speed)
  m:WriteUInt16(reports % 65536) -- writes clamp, so wrap the counter here
  SendMessage(m) -- m is emptied now; make a new message for the next report
  reports = reports + 1
end

-- time: the host's published time; elapsed: seconds since this worker started.
function Think(_, elapsed)
  read_commands()
  local step = ACCELERATION * (elapsed - last_elapsed)
  last_elapsed = elapsed
  if speed < target then
    speed = math.min(target, speed + step)
  else
    speed = math.max(target, speed - step)
  end
  report()
end
