-- Train 1 runs split_train.lua, pausing between ticks; with the argument "busy", eight more
-- trains beside it keep the CPUs busy, each with a Think longer than a frame. Runs for the given
-- seconds, then stops every train.
local mode, seconds = ...
local D = Drezinator
seconds = tonumber(seconds) or 3

D.SetFPSSimulation(10) -- train 1 sleeps 10 ms after each tick, while the others work

local here = debug.getinfo(1, "S").source:match("^@(.*[/\\])") or ""
local file = assert(io.open(here .. "split_train.lua", "rb"))
local split = file:read("*a")
file:close()

local busy = [[
local function churn(n)
  local s = 0
  for i = 1, n do
    s = s + math.cos(i)
  end
  return s
end
function Think()
  churn(1000000)
end
]]

D.InitializeTrain(1, split)
local trains = { 1 }
if mode == "busy" then
  for id = 2, 9 do
    D.InitializeTrain(id, busy)
    trains[#trains + 1] = id
  end
end

local finish = Host.Time() + seconds
function Frame(_, now)
  if now < finish then return true end
  for _, id in ipairs(trains) do D.DeinitializeTrain(id) end
  return false
end
