-- The train registry: a start for a registered id is ignored, a worker that ended by itself
-- keeps its id until it is stopped, a stopped id starts afresh, ids are compared as 32-bit
-- values, sources reach the worker byte for byte, and a start that fails registers nothing.
local T = require "testlib"

local D = Drezinator

-- A train that reports "name n" on its first ticks and answers each message "m" with
-- "name got m"; it proves that the id is served by the worker of that script.
local function named(name)
  return T.WORKER_PRELUDE .. string.format([[
local name, ticks = %q, 0
report(name .. " up")
function Think()
  ticks = ticks + 1
  if ticks <= 3 then report(name .. " " .. ticks) end
  while true do
    local m = RecvMessage()
    if not m then break end
    report(name .. " got " .. m:ReadData(-1))
  end
end
]], name)
end

local function send(id, text)
  D.SendMessage(T.text_message(text), id)
end

-- Waits until a train of named() answers text, returning every message before the answer.
local function round_trip(id, name, text)
  send(id, text)
  local before = {}
  T.wait_until(function()
    local got = T.recv(id)
    if got == name .. " got " .. text then return true end
    if got then before[#before + 1] = got end
  end, name .. " answering " .. text)
  return before
end

-- Before any start: stopping an id that was never registered does nothing.
T.eq(select("#", D.DeinitializeTrain(T.unique_id())), 0, "results of the first DeinitializeTrain")

-- A worker thread that cannot be had: the start raises an error that names the train, and the
-- id stays free. This comes before any worker has ended, so that no cached thread stack can
-- stand in for the one that the address-space limit refuses. Sanitizers reserve too much
-- address space to run under a limit.
if Host.Sanitizer == nil then
  local id = T.unique_id()
  local errors = {}
  -- Room for the heap to grow a little, not for a worker's 2 MiB stack.
  T.eq(Host.LimitAddressSpace(T.address_space_in_use() + 1024 * 1024), true, "setting the limit")
  for i = 1, 5 do
    local ok, err = pcall(D.InitializeTrain, id, named("limited"))
    errors[i] = ok and "no error" or tostring(err)
  end
  T.eq(Host.LimitAddressSpace(), true, "restoring the limit")
  for i, err in ipairs(errors) do
    T.check(err:find("train " .. id, 1, true) and (err:find("thread") or err:find("memory")),
      "start " .. i .. " under the limit: " .. err)
  end
  -- The lock was given back: both functions take it again, and the id is free.
  D.DeinitializeTrain(id)
  D.InitializeTrain(id, named("unlimited"))
  T.eq(T.next_message(id, "the train started after the limit"), "unlimited up",
    "first report after the limit")
  D.DeinitializeTrain(id)
end

D.SetFPSSimulation(5)

-- A second start of a registered id returns nothing, starts no thread and leaves the first
-- worker serving the id.
do
  T.wait_for_workers(0, "the workers of earlier tests to end")
  local id = T.unique_id()
  D.InitializeTrain(id, named("first"))
  T.eq(T.next_message(id, "the first worker"), "first up")
  T.eq(select("#", D.InitializeTrain(id, named("second"))), 0, "results of the second start")
  T.eq(T.worker_threads(), 1, "worker threads after the second start")
  for _, got in ipairs(round_trip(id, "first", "hello")) do
    T.check(got:find("^first "), "message after the second start: " .. got)
  end
  D.DeinitializeTrain(id)
end

-- A worker that ended by itself keeps its id registered: what it sent before is still
-- there, sends to it raise nothing, and a new start waits for DeinitializeTrain.
do
  local cases = {
    { "syntax error", T.WORKER_PRELUDE .. "function Think() report('tick') end\nlocal = 1", nil },
    { "error at the top level", T.WORKER_PRELUDE .. "report('before')\n"
      .. "function Think() report('tick') end\nerror('stopped here')", "before" },
  }
  for _, case in ipairs(cases) do
    local what, source, sent = case[1], case[2], case[3]
    local id = T.unique_id()
    D.InitializeTrain(id, source)
    if sent then T.eq(T.next_message(id, what .. ": the message sent before"), sent, what) end
    T.wait_for_workers(0, what .. ": the worker to end")
    D.InitializeTrain(id, named("ignored"))
    T.eq(T.worker_threads(), 0, what .. ": worker threads after a start that had to be ignored")
    local m = D.CreateMessage(3)
    T.eq(select("#", D.SendMessage(m, id)), 0, what .. ": results of a send")
    T.eq(m:ReadData(-1), nil, what .. ": a sent message is emptied")
    T.eq(T.recv(id), nil, what .. ": message after the worker ended")
    D.DeinitializeTrain(id)
    D.InitializeTrain(id, named("restarted"))
    T.eq(T.next_message(id, what .. ": start after DeinitializeTrain"), "restarted up", what)
    D.DeinitializeTrain(id)
  end
end

-- Start, stop, start again in a row: the second worker has queues of its own. Nothing sent to
-- the first reaches it, nothing the first sent is returned for it.
do
  local id = T.unique_id()
  -- The first worker never reads its queue and keeps sending.
  D.InitializeTrain(id, T.WORKER_PRELUDE .. [[
report("old up")
function Think() report("old tick") end
]])
  T.eq(T.next_message(id, "the first worker"), "old up")
  T.wait_until(function() return T.recv(id) == "old tick" end, "a tick of the first worker")
  for i = 1, 3 do send(id, "for-old-" .. i) end
  D.DeinitializeTrain(id)
  D.InitializeTrain(id, named("new"))
  local first = T.next_message(id, "the second worker")
  T.eq(first, "new up", "first message after starting again")
  for _, got in ipairs(round_trip(id, "new", "for-new")) do
    T.check(got:find("^new %d$"), "message of the second worker: " .. got)
  end
  D.DeinitializeTrain(id)
end

-- DeinitializeTrain closes the worker's state and stops nothing else; a second call does
-- nothing, and the id is free again.
do
  local path = os.tmpname()
  local stopped, other = T.unique_id(), T.unique_id()
  D.InitializeTrain(stopped, named("stopped") .. string.format("KEEP = close_marker(%q)\n", path))
  D.InitializeTrain(other, named("other"))
  T.eq(T.next_message(stopped, "the train to stop"), "stopped up")
  T.eq(T.next_message(other, "the other train"), "other up")
  T.eq(select("#", D.DeinitializeTrain(stopped)), 0, "results of DeinitializeTrain")
  T.eq(select("#", D.DeinitializeTrain(stopped)), 0, "results of a second DeinitializeTrain")
  T.wait_closed(path, "the stopped worker's state to close")
  round_trip(other, "other", "still there")
  D.InitializeTrain(stopped, named("again"))
  T.eq(T.next_message(stopped, "the id started again"), "again up")
  D.DeinitializeTrain(stopped)
  D.DeinitializeTrain(other)
  os.remove(path)
end

-- A number as source is taken as its text: no error, and the id is registered (with a
-- worker that ends at once, the text being no valid chunk), so a further start is ignored.
-- Converting it allocates in the host state; when that fails, nothing is registered.
do
  local id = T.unique_id()
  local function start_number()
    Host.FailAllocations(0)
    local ok, err = pcall(D.InitializeTrain, id, 12345)
    Host.FailAllocations()
    return ok, err
  end
  if jit then jit.off(start_number, true) end -- trace recording would allocate as well
  local ok, err = start_number()
  T.eq(ok, false, "a number as source while allocations fail")
  T.check(tostring(err):find("not enough memory", 1, true), "error " .. tostring(err))
  D.InitializeTrain(id, named("probe"))
  T.eq(T.next_message(id, "the start after the failed conversion"), "probe up")
  D.DeinitializeTrain(id)

  T.wait_for_workers(0, "the workers before the start with a number to end")
  T.eq(select("#", D.InitializeTrain(id, 12345)), 0, "results of a start with a number")
  T.wait_for_workers(0, "the worker of the number to end")
  D.InitializeTrain(id, named("ignored"))
  T.eq(T.worker_threads(), 0, "worker threads after a start for the id of the number")
  T.eq(T.recv(id), nil, "message from a start after a number as source")
  D.DeinitializeTrain(id)
end

-- A source with zero bytes reaches the worker whole: a long string holding them, and code
-- after them that reports it.
do
  local id = T.unique_id()
  local inner = "a\0b\0\0c\0"
  local source = T.WORKER_PRELUDE .. "local s = [[" .. inner .. "]]\nreport(#s .. ':' .. s)\n"
  D.InitializeTrain(id, source)
  T.eq(T.hex(T.next_message(id, "the report of the zero bytes")), T.hex(#inner .. ":" .. inner),
    "the long string with zero bytes")
  D.DeinitializeTrain(id)
end

-- Ids are signed 32-bit values: negative ones, zero and both extremes are trains of their
-- own, and each worker sees its id as TRAIN_ID.
do
  local ids = { -T.unique_id(), 0, 2147483647, -2147483648 }
  local source = T.WORKER_PRELUDE .. "report(string.format('%.17g', TRAIN_ID))"
  for _, id in ipairs(ids) do D.InitializeTrain(id, source) end
  for _, id in ipairs(ids) do
    T.eq(T.next_message(id, "train " .. id), string.format("%.17g", id), "TRAIN_ID of train " .. id)
  end
  for _, id in ipairs(ids) do
    T.eq(T.recv(id), nil, "a second message for train " .. id)
    D.DeinitializeTrain(id)
  end
end

T.wait_for_workers(0, "every worker to end")
T.done()
