-- Thousands of trains at once, as only a 64-bit process has room for (a 32-bit one fits about
-- 500 beside their 8 MiB stacks; test_worker_limits.lua starts 250 there): each ticks at the
-- default interval, reports its id from its first Think and echoes the host's message on a
-- later one, and every worker thread ends after DeinitializeTrain.
local T = require "testlib"

local D = Drezinator

-- 2,000 trains take about 1 s here, 3 to 8 s under AddressSanitizer (about 350 KiB resident per
-- thread). ThreadSanitizer keeps about 1.7 MiB per thread and its thread start slows steeply past
-- about 1,250 live threads (the last 250 of 2,000 took 46 s to start), so 1,000 there, in 3 to
-- 4 s.
local count = Host.Sanitizer == "thread" and 1000 or 2000

local source = T.WORKER_PRELUDE .. [[
local reported = false
function Think()
  if not reported then
    reported = true
    report(string.format("up %.17g", TRAIN_ID))
  end
  local m = RecvMessage()
  if m then SendMessage(m) end
end
]]

-- Waits until each train of ids has sent one message, which must be expected(id).
local function each_replies(ids, expected, what)
  local waiting, left = {}, #ids
  for _, id in ipairs(ids) do waiting[id] = true end
  T.wait_until(function()
    for id in pairs(waiting) do
      local got = T.recv(id)
      if got then
        T.eq(got, expected(id), what .. " of train " .. id)
        waiting[id] = nil
        left = left - 1
      end
    end
    return left == 0
  end, string.format("%s of %d trains", what, #ids), 120)
end

-- 32 bytes that name the train they are sent to.
local function token(id) return string.format("%-32s", "to " .. string.format("%.17g", id)) end

T.eq(T.worker_threads(), 0, "worker threads before the first train")
local ids = {}
for i = 1, count do
  ids[i] = T.unique_id()
  D.InitializeTrain(ids[i], source)
end
T.eq(T.worker_threads(), count, "worker threads once all trains started")
each_replies(ids, function(id) return string.format("up %.17g", id) end, "first report")
for _, id in ipairs(ids) do D.SendMessage(T.text_message(token(id)), id) end
each_replies(ids, token, "echo")
T.eq(T.worker_threads(), count, "worker threads while all trains run")

for _, id in ipairs(ids) do D.DeinitializeTrain(id) end
T.wait_for_workers(0, "every worker thread to end", 120)
for _, id in ipairs(ids) do T.eq(T.recv(id), nil, "message of stopped train " .. id) end

T.done()
