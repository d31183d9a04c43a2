-- A train that calls os.exit(3) on its second tick, for drezinator-host --dev: the line that tells
-- of it comes before the process ends, with the status the train gave. The frames wait for it.
-- With the argument "marked", a line of parameters and a marker come before the train's file.
local D = Drezinator
local marked = ... == "marked"

D.SetFPSSimulation(10)
D.InitializeTrain(64, (marked and "local MASS = 1200\n--# file: trains/t64.lua\n" or "")
  .. "local ticks = 0\nfunction Think()\n  ticks = ticks + 1\n"
  .. "  if ticks == 2 then os.exit(3) end\nend\n")

local deadline = Host.Time() + 60
function Frame()
  assert(Host.Time() < deadline, "the train did not end the process")
end
