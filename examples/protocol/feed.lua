-- A feed for the checker: plays the host's side of the protocol (see train.lua) while
-- `drezinator-host --check` runs the train script, and checks every report on the way.
-- Run: build/i686/drezinator-host --check examples/protocol/train.lua --feed examples/protocol/feed.lua \
--        --ticks 100 --interval 10

local SET_TARGET, STATE = 1, 2
local TARGETS = { 12.5, 4 }
local step = 1
local last_speed = 0

local function set_target(speed)
  local m = CreateMessage(6)
  m:WriteUInt8(SET_TARGET)
  m:WriteFloat(speed)
  Send(m)
end

set_target(TARGETS[step]) -- the train receives it on its first tick

-- After tick n the train has sent exactly one report, its counter n - 1, with a speed that
-- moved towards the target and never beyond it.
function AfterTick(n)
  local m = Recv()
  assert(m, "no report after tick " .. n)
  assert(m:ReadUInt8() == STATE, "not a state report")
  local speed, counter = m:ReadFloat(), m:ReadUInt16()
  assert(counter == (n - 1) % 65536, ("tick %d: report %s"):format(n, tostring(counter)))
  local target = TARGETS[step]
  local towards = last_speed <= target and (speed >= last_speed and speed <= target)
    or (speed <= last_speed and speed >= target)
  assert(towards, ("tick %d: speed %g after %g, target %g"):format(n, speed, last_speed, target))
  assert(Recv() == nil, "more than one report in tick " .. n)
  last_speed = speed
  if speed == target and step < #TARGETS then
    print(("feed: %g m/s reached at tick %d"):format(speed, n))
    step = step + 1
    set_target(TARGETS[step])
  end
end
