-- Host side of a two-message protocol (the layout is at the top of train.lua): starts one train,
-- sets a target speed, waits until the train reports it, sets a second one, and stops once that
-- is reached too, checking that no report went missing on the way.
-- Run: build/i686/drezinator-host examples/protocol/host.lua

local SET_TARGET, STATE = 1, 2
local TRAIN = 7
local TARGETS = { 12.5, 4 }  -- m/s; each exact in single precision
local TIMEOUT = 10           -- seconds

local here = arg[0]:match("^(.*)/") or "."
local file = assert(io.open(here .. "/train.lua", "rb"))
local source = file:read("*a")
file:close()

local function set_target(speed)
  local m = Drezinator.CreateMessage(6) -- 1 + 4 bytes of values and the spare byte
  m:WriteUInt8(SET_TARGET)
  m:WriteFloat(speed)
  Drezinator.SendMessage(m, TRAIN)
end

Drezinator.SetFPSSimulation(10) -- the train pauses 10 ms after each tick
Drezinator.InitializeTrain(TRAIN, source)
local step = 1
set_target(TARGETS[step])

local start = Host.Time()
local expected_counter = 0
local reports = 0

-- Stops the train before raising: nothing else would (the program ends without waiting for a
-- running train, and a server keeps it running), and under --wait-workers, as the tests run
-- this, a train left running would hold the exit up for the whole wait and fail it.
local function fail(...)
  Drezinator.DeinitializeTrain(TRAIN)
  error(string.format(...), 2)
end

-- Handles one state report; true once the last target has been reached.
local function on_state(m)
  local speed, counter = m:ReadFloat(), m:ReadUInt16()
  if counter == nil then fail("a state report ends before its counter (at byte %d)", m:Tell()) end
  if counter ~= expected_counter then
    fail("report %d arrived where %d was due", counter, expected_counter)
  end
  expected_counter = (counter + 1) % 65536
  reports = reports + 1
  if speed ~= TARGETS[step] then return false end
  print(string.format("protocol: train %d reached %g m/s after %d reports", TRAIN, speed, reports))
  step = step + 1
  if step > #TARGETS then return true end
  set_target(TARGETS[step])
  return false
end

function Frame(_, now)
  -- At most 100 reports a frame: a loop until none is left would never end while the train
  -- sent faster than this takes them.
  for _ = 1, 100 do
    local m = Drezinator.RecvMessage(TRAIN)
    if not m then break end
    if m:ReadUInt8() == STATE and on_state(m) then
      Drezinator.DeinitializeTrain(TRAIN)
      print(string.format("protocol: ok, %d reports, none missing", reports))
      return false -- ends the stand-in host's frame loop
    end
  end
  if now - start > TIMEOUT then
    fail("train %d did not reach %g m/s within %d s", TRAIN, TARGETS[step], TIMEOUT)
  end
end
