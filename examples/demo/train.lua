-- A train's simulation, run by its worker: a point mass under traction, running resistance
-- and braking. Each tick it applies the newest control message from the host and reports
-- its state back.
--
-- Control (host to train, 10 bytes): UInt8 1, Float throttle 0..1, Float brake 0..1.
-- State (train to host, 14 bytes): UInt8 2, Float position m, Float speed m/s, UInt32 ticks.

-- The host puts a line `local TRAIN = {...}` in front of this file for each train.
local MASS = TRAIN.mass                -- kg
local MAX_TRACTION = TRAIN.traction    -- N at standstill
local POWER = TRAIN.power              -- W at the wheel, which caps traction at speed
local MAX_BRAKING = 0.9                -- m/s^2 at full brake
local TIME_SCALE = TRAIN.time_scale    -- simulated seconds per real second


-- Running resistance in N: rolling and bearing, flange, air (Davis' form).
local function resistance(v)
  return MASS * (0.015 + 0.0003 * v) + 6 * v * v
end

local position, speed, ticks = 0.0, 0.0, 0
local throttle, brake = 0.0, 0.0
local last_time

local function apply_controls()
  while true do
    local m = RecvMessage()
    if not m then return end
    if m:ReadUInt8() == 1 then
      throttle = m:ReadFloat() or throttle -- a short message changes nothing
      brake = m:ReadFloat() or brake
    end
  end
end

local function step(dt)
  local traction = throttle * math.min(MAX_TRACTION, POWER / math.max(speed, 0.1))
  local force = traction - resistance(speed)
  local accel = force / MASS - brake * MAX_BRAKING
  speed = speed + accel * dt
  if speed < 0 then speed = 0 end
  position = position + speed * dt
end

local function report()
  local m = CreateMessage(14)
  m:WriteUInt8(2)
  m:WriteFloat(position)
  m:WriteFloat(speed)
  m:WriteUInt32(ticks)
  SendMessage(m)
end

function Think(_, elapsed)
  apply_controls()
  if last_time then step((elapsed - last_time) * TIME_SCALE) end
  last_time = elapsed
  ticks = ticks + 1
  report()
end

