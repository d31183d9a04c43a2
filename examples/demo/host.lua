-- Demo host script: starts a few trains, drives each towards its own target speed with a
-- control message every frame, collects their states and prints a live view once a second.
-- Run: build/i686/drezinator-host examples/demo/host.lua [seconds]

local here = arg[0]:match("^(.*)/") or "."
local file = assert(io.open(here .. "/train.lua", "rb"))
local train_source = file:read("*a")
file:close()

local RUN_SECONDS = tonumber(arg[1]) or 8
local TIME_SCALE = 15  -- simulated seconds per real second
local trains = {
  {id = 101, name = "Regional", target = 22, mass = 120e3, traction = 150e3, power = 1.6e6},
  {id = 102, name = "Freight", target = 20, mass = 1600e3, traction = 400e3, power = 4.4e6},
  {id = 103, name = "Express", target = 44, mass = 400e3, traction = 300e3, power = 8.8e6},
  {id = 104, name = "Shunter", target = 6, mass = 300e3, traction = 200e3, power = 0.6e6},
}

local start = Host.Time()
local next_print = start + 1

Drezinator.SetFPSSimulation(20)  -- each worker pauses 20 ms after its tick
for _, t in ipairs(trains) do
  t.speed, t.position, t.ticks, t.throttle, t.brake, t.current = 0, 0, 0, 0, 0, 0
  local params = string.format("local TRAIN = {mass = %.17g, traction = %.17g, power = %.17g, time_scale = %d}\n",
    t.mass, t.traction, t.power, TIME_SCALE)
  -- The marker names the file's lines in the development mode's reports; a server skips it.
  Drezinator.InitializeTrain(t.id, params .. "--# file: " .. here .. "/train.lua\n" .. train_source)
end

-- Drive to the target speed for the first two thirds of the run, then stop.
local function control(t, now)
  t.current = now - start < RUN_SECONDS * 2 / 3 and t.target or 0
  local error = t.current - t.speed
  t.throttle = error > 0 and math.min(1, error * 0.5) or 0
  t.brake = error < 0 and math.min(1, -error * 0.5) or 0
  local m = Drezinator.CreateMessage(10)
  m:WriteUInt8(1)
  m:WriteFloat(t.throttle)
  m:WriteFloat(t.brake)
  Drezinator.SendMessage(m, t.id)
end

local function collect(t)
  for _ = 1, 100 do -- bounded: a train that sends faster than the host takes would keep it going
    local m = Drezinator.RecvMessage(t.id)
    if not m then return end
    if m:ReadUInt8() == 2 then
      t.position, t.speed, t.ticks = m:ReadFloat(), m:ReadFloat(), m:ReadUInt32()
    end
  end
end


local function print_view(now)
  print(string.format("simulated %3.0f s   %-9s %9s %10s %8s %6s %6s",
    (now - start) * TIME_SCALE, "train", "position", "speed", "target", "power", "brake"))
  for _, t in ipairs(trains) do
    print(string.format("                    %-9s %7.0f m %5.1f km/h %3d km/h %5.0f%% %5.0f%%  %4d ticks",
      t.name, t.position, t.speed * 3.6, math.floor(t.current * 3.6 + 0.5), t.throttle * 100, t.brake * 100,
      t.ticks))
  end
end

function Frame(_, now)
  Drezinator.UpdateThink(now - start)
  for _, t in ipairs(trains) do
    collect(t)
    control(t, now)
  end
  if now >= next_print then
    print_view(now)
    next_print = next_print + 1
  end
  if now - start >= RUN_SECONDS then
    for _, t in ipairs(trains) do Drezinator.DeinitializeTrain(t.id) end
    print(string.format("stopped %d trains", #trains))
    return false
  end
end
