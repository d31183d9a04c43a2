-- A stopped train's backlog: messages its worker sent that the host never took. None of them
-- reaches the host after DeinitializeTrain, and their memory goes back to where it was whether
-- the worker still ran at the call (its own thread frees them as it ends) or had ended by itself
-- (the host's later calls free them, a slice each). Each case runs in a child host of its own,
-- so that neither finds the memory that the other freed: the C library's allocator keeps some
-- of a heap that one thread filled and another emptied, with this module or without.
local T = require "testlib"

local COUNT = 200000
local SIZE = 200
local SLACK = 8 * 1024 * 1024

local function rss() return T.status_bytes("VmRSS") end

-- Sanitizers keep freed memory in quarantine, and huge pages grow the heap 2 MiB at a time.
local check_resident = Host.Sanitizer == nil
  and not T.read_file("/sys/kernel/mm/transparent_hugepage/enabled"):find("[always]", 1, true)

local mode, ends = ...
if mode == "case" then
  local start = T.trains(T.WORKER_PRELUDE)
  collectgarbage()
  local before = rss()
  local sent = os.tmpname()
  local id = start(string.format("SENT, ENDS = %q, %s\n", sent, ends) .. string.format([[
for _ = 1, %d do
  local m = CreateMessage(%d)
  m:WriteUInt32(7)
  SendMessage(m)
end
append(SENT, "sent")
if ENDS then error("the worker ends by itself here") end
function Think() end
]], COUNT, SIZE))
  T.wait_until(function() return T.read_file(sent) ~= "" end, "every message sent")
  os.remove(sent)
  if check_resident then T.check(rss() - before > COUNT * SIZE / 2, "the backlog takes memory") end
  Drezinator.DeinitializeTrain(id)
  T.eq(Drezinator.RecvMessage(id), nil, "a message of the backlog after the call")
  T.wait_until(function()
    Drezinator.RecvMessage(id)  -- each call frees a slice of what an ended worker left
    return not check_resident or rss() - before < SLACK
  end, "resident memory back to where it was (" .. before .. " bytes)", 60)
  T.wait_for_workers(0, "the worker's end")
  print("case passed")
  return
end

local cases = {
  { name = "worker still running", ends = false },
  { name = "worker ended by itself", ends = true },
}
for _, case in ipairs(cases) do
  local p = assert(io.popen(T.child_host_command(arg[0], "case " .. tostring(case.ends)) .. " 2>&1"))
  local text = p:read("*a")
  p:close()
  T.check(text:find("case passed", 1, true), case.name .. ": " .. text)
end
if not check_resident then print("resident memory not checked under a sanitizer or huge pages") end

T.done()
