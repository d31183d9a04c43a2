-- Profiles of trains whose sources are joined from parts: a line of parameters, then, after a
-- marker, the train's file; their lines, in the profiles and in the warning of a slow Think, are
-- told by that file's name and lines. Train 1 runs tests/profile/split_train.lua, train 2 a
-- Think that waits, busy, 40 ms. Runs for the given seconds, then stops the trains.
local seconds = tonumber((...)) or 1.5
local D = Drezinator

D.SetFPSSimulation(10)

local here = debug.getinfo(1, "S").source:match("^@(.*[/\\])") or ""
local file = assert(io.open(here .. "../profile/split_train.lua", "rb"))
local split = file:read("*a")
file:close()

D.InitializeTrain(1, "local MASS = 1200\n--# file: trains/split.lua\n" .. split)
D.InitializeTrain(2, "local wait = 0.04\n--# file: trains/slow.lua\n" .. [[
-- waits, busy
function Think()
  local start = SysTime()
  while SysTime() - start < wait do
  end
end
]])

local finish = Host.Time() + seconds
function Frame(_, now)
  if now < finish then return true end
  D.DeinitializeTrain(1)
  D.DeinitializeTrain(2)
  return false
end
