-- Trains whose Think waits, busy, for longer than the tick interval or a frame, for the
-- development mode's warning of a slow Think: once per train, and none for a train that is
-- quick enough. The argument picks the tick interval and the trains:
--   both      10 ms; trains 1 and 2 wait 40 ms, train 3 returns at once
--   interval  5 ms; train 1 waits 10 ms, more than the interval but less than a frame
--   frame     100 ms; train 1 waits 10 ms, which --fps 200 makes more than a frame
local mode = ...
local D = Drezinator
local settings = {
  both = { interval = 10, waits = { 40, 40, 0 } },
  interval = { interval = 5, waits = { 10 } },
  frame = { interval = 100, waits = { 10 } },
}
local chosen = assert(settings[mode], "no such mode")

local source = [[
local wait = ...

function Think()
  local start = SysTime()
  while SysTime() - start < wait do
  end
end
]]

D.SetFPSSimulation(chosen.interval)
for id, wait in ipairs(chosen.waits) do
  D.InitializeTrain(id, ("local wait = %g\n"):format(wait / 1000) .. source:gsub("^[^\n]*\n", ""))
end

local finish = Host.Time() + 0.8
function Frame(_, now)
  if now < finish then return true end
  for id in ipairs(chosen.waits) do D.DeinitializeTrain(id) end
  return false
end
