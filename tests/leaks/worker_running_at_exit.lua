-- Run without --wait-workers under the leak checker: the host exits while a train still runs
-- and holds a message whose bytes only its Lua state refers to. The checker must see them held
-- (no leak report), which it can only when the worker's Lua objects live in memory it scans.
local D = Drezinator
local id = 4242
D.SetFPSSimulation(5)
D.InitializeTrain(id, [[
held = CreateMessage(4096)
held:WriteData("held by the worker's state only")
local reported = false
function Think()
  if not reported then
    reported = true
    local m = CreateMessage(4)
    m:WriteData("hold")
    SendMessage(m)
  end
end
]])
local deadline = Host.Time() + 60
while not D.RecvMessage(id) do
  assert(Host.Time() < deadline, "timed out waiting for the train to hold its message")
  Host.Sleep(0.005)
end
print("ok worker_running_at_exit.lua")
