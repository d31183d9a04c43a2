-- Churn: trains started and stopped one after another, each round one InitializeTrain and one
-- DeinitializeTrain, with up to LIVE trains ticking at once. A round's train is, in turn:
--   stopped at once, before or while its thread starts (it may never tick);
--   stopped right after its first message;
--   kept running (two rounds in four): it is sent a message, and when it is the oldest of more
--   than LIVE, its echo must have come back before it is stopped.
-- Every train that was waited for must tick and echo; at the end every thread ends. Under
-- ThreadSanitizer this races thread creation and exit, state creation and closing, and the
-- queues' teardown against each other.
--
-- CHURN_ROUNDS=n sets the rounds: by default 2000 in the ThreadSanitizer build, which is there
-- to see races, and 200 in the others (a few seconds either way).
local T = require "testlib"

local D = Drezinator

local rounds = tonumber(os.getenv("CHURN_ROUNDS") or "")
  or (Host.Sanitizer == "thread" and 2000 or 200)
local LIVE = 8

local SOURCE = T.WORKER_PRELUDE .. [[
report("up " .. TRAIN_ID)
local garbage = {}
function Think()
  for i = 1, 16 do garbage[i] = { i, tostring(i) } end  -- some work for the collector
  while true do
    local m = RecvMessage()
    if not m then break end
    SendMessage(m)
  end
end
]]

D.SetFPSSimulation(1)
print(string.format("churn: %d rounds, up to %d trains at once", rounds, LIVE))
local started = Host.Time()
local live = {}  -- ids of the running trains, the oldest first

local function stop_oldest()
  local id = table.remove(live, 1)
  T.eq(T.next_message(id, "echo of train " .. id), "echo " .. id, "train " .. id .. "'s echo")
  D.DeinitializeTrain(id)
  D.SendMessage(T.text_message("late"), id)  -- dropped
  T.eq(T.recv(id), nil, "message from stopped train " .. id)
end

for round = 1, rounds do
  local id = T.unique_id()
  D.InitializeTrain(id, SOURCE)
  local kind = round % 4
  if kind == 0 then
    D.DeinitializeTrain(id)
    T.eq(T.recv(id), nil, "message from train " .. id .. ", stopped at once")
  else
    T.eq(T.next_message(id, "first message of train " .. id), "up " .. id, "train's first message")
    if kind == 1 then
      D.DeinitializeTrain(id)
    else
      D.SendMessage(T.text_message("echo " .. id), id)
      live[#live + 1] = id
      if #live > LIVE then stop_oldest() end
    end
  end
end
while #live > 0 do stop_oldest() end
T.wait_for_workers(0, "every churned train's thread to end", 120)
print(string.format("churn: %d rounds in %.1f s", rounds, Host.Time() - started))

T.done()
