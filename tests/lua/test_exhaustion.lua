-- Address space running out: under a lowered limit, trains are started until one cannot be.
-- Each refusal is the clean error "cannot start train ID: REASON" and leaves nothing
-- registered; the trains that started tick on (each tick sends the next number, so a lost or
-- repeated tick shows), also once the limit is lifted again, and stop; nothing crashes. How
-- many trains fit is what the test finds, not what it assumes.
local T = require "testlib"

local D = Drezinator

if Host.Sanitizer then
  -- The sanitizers reserve terabytes of shadow memory up front, so no address-space limit
  -- can be set below what the process already has.
  print("skip: RLIMIT_AS cannot be lowered under the " .. Host.Sanitizer .. " sanitizer")
  T.done()
  return
end

-- Each tick sends the next number; a failed allocation fails the tick before the count
-- moves, so the next tick sends the same number again.
local TICKER = T.WORKER_PRELUDE .. [[
local sent = 0
function Think()
  report(tostring(sent + 1))
  sent = sent + 1
end
]]

local HEADROOM = 256 * 1024 * 1024  -- bytes of address space granted beyond what is in use
local MOST = 5000                   -- more trains than could fit into the headroom
local REFUSALS = 5                  -- attempts refused before the test stops trying

D.SetFPSSimulation(10)
T.wait_for_workers(0, "the workers of earlier tests to end")

-- Filled while the limit holds, so made at full size first: the host's own state has no room
-- to grow then.
local ids, outcomes = {}, {}
for i = 1, MOST + REFUSALS do
  ids[i] = 0
  outcomes[i] = false
end

local ok, err = Host.LimitAddressSpace(T.address_space_in_use() + HEADROOM)
T.check(ok, "lowering the address-space limit: " .. tostring(err))
local attempts, refusals = 0, 0
while attempts < MOST + REFUSALS and refusals < REFUSALS do
  attempts = attempts + 1
  local id = T.unique_id()
  local fine, message = pcall(D.InitializeTrain, id, TICKER)
  ids[attempts] = id
  if fine then
    outcomes[attempts] = true
  else
    outcomes[attempts] = message
    refusals = refusals + 1
  end
end
Host.Sleep(0.5)  -- the started trains tick a while under the limit
T.check(Host.LimitAddressSpace(), "restoring the address-space limit")

local started, refused, first_refusal = {}, {}, nil
for i = 1, attempts do
  local id, outcome = ids[i], outcomes[i]
  if outcome == true then
    started[#started + 1] = id
  else
    refused[#refused + 1] = id
    first_refusal = first_refusal or outcome
    T.check(type(outcome) == "string" and outcome:find("^cannot start train " .. id .. ": .+"),
      "refusal of train " .. id .. ": " .. tostring(outcome))
  end
end
T.eq(#refused, REFUSALS, "refusals within " .. HEADROOM .. " bytes")
T.check(#started > 0, "no train started within " .. HEADROOM .. " bytes")
for _, id in ipairs(refused) do T.eq(T.recv(id), nil, "message from refused train " .. id) end

-- Takes what train id has queued; the numbers must run on from the last one by one.
local received = {}
for _, id in ipairs(started) do received[id] = 0 end
local function take(id)
  while true do
    local text = T.recv(id)
    if not text then return end
    T.eq(tonumber(text), received[id] + 1, "next tick number of train " .. id)
    received[id] = received[id] + 1
  end
end

-- A worker that found no memory for its own Lua state tries again after each pause, so every
-- started train ticks once the limit is lifted.
local ticking
T.wait_until(function()
  ticking = 0
  for _, id in ipairs(started) do
    take(id)
    if received[id] > 0 then ticking = ticking + 1 end
  end
  return ticking == #started
end, "every started train to tick", 60)
print(string.format("exhaustion: %d MiB granted: %d trains started, all ticking, then " ..
  "%d refused; first refusal: %s", HEADROOM / 1048576, #started, #refused, first_refusal))

-- With the limit lifted, the trains go on, and all of them stop.
local reached = 0
for _, id in ipairs(started) do reached = math.max(reached, received[id]) end
T.wait_until(function()
  for _, id in ipairs(started) do
    take(id)
    if received[id] < reached + 3 then return false end
  end
  return true
end, "every train to tick on after the limit", 60)
for _, id in ipairs(started) do D.DeinitializeTrain(id) end
T.wait_for_workers(0, "every train to end", 60)
T.done()
