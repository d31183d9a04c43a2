-- The collector of a state is told of the bytes its messages own outside the Lua heap: a state
-- with a live heap of 8 MiB that drops 64 KiB messages peaks (VmHWM) at most twice as high as
-- the same loop with Lua strings of that size, for messages the host creates, that a worker
-- creates and that a worker receives. Each loop runs in a process of its own, since the peak is
-- the whole process's.
local T = require "testlib"

local SIZE = 65536
local COUNT = 20000 -- 1.25 GiB of messages in all: far past a 32-bit space if none were freed
local WINDOW = 32   -- messages the host keeps on their way to the worker

-- Eight MiB that stay reachable, in strings of 64 KiB, as code of this size holds.
local LIVE = [[
local live = {}
local piece = string.rep("y", 65536 - 64)
for i = 1, 128 do live[i] = piece .. i end
local sink = {}  -- the dropped value goes here, so that the compiler cannot remove it
]]

-- The body of one loop, run by the worker or the host; `what` is "message" or "string".
local DROP = {
  message = "sink[1] = CreateMessage(" .. SIZE .. ")",
  string = "sink[1] = text .. i",
}
local TEXT = "local text = string.rep('x', " .. SIZE - 16 .. ")\n"

local function vm_hwm_kib()
  for line in io.lines("/proc/self/status") do
    local kib = line:match("^VmHWM:%s*(%d+)")
    if kib then return tonumber(kib) end
  end
  error("no VmHWM in /proc/self/status")
end

local D = Drezinator

-- One loop, in this process: prints its peak.
local function run_loop(loop, what)
  D.SetFPSSimulation(0)
  if loop == "host-creates" then
    local CreateMessage = D.CreateMessage
    local chunk = assert(loadstring(LIVE .. TEXT .. "local CreateMessage = ...\n" ..
      "for i = 1, " .. COUNT .. " do " .. DROP[what] .. " end"))
    chunk(CreateMessage)
  elseif loop == "worker-creates" then
    local id = T.unique_id()
    D.InitializeTrain(id, T.WORKER_PRELUDE .. LIVE .. TEXT ..
      "for i = 1, " .. COUNT .. " do " .. DROP[what] .. " end\nreport('done')\n")
    T.eq(T.next_message(id, "the worker's loop"), "done", "the worker's report")
    D.DeinitializeTrain(id)
  elseif loop == "worker-receives" then
    -- The worker drops each message, or for the twin makes a string of the same size, and
    -- acknowledges every eighth; the host sends at most WINDOW ahead.
    local id = T.unique_id()
    D.InitializeTrain(id, T.WORKER_PRELUDE .. LIVE .. TEXT .. [[
local got, twin = 0, ]] .. tostring(what == "string") .. [[

function Think()
  while true do
    local m = RecvMessage()
    if not m then return end
    got = got + 1
    if twin then sink[1] = text .. got else sink[1] = m end
    if got % 8 == 0 then report(tostring(got)) end
  end
end
]])
    local size = what == "message" and SIZE or 8
    local acked = 0
    for i = 1, COUNT do
      while i - acked > WINDOW do
        local r = T.recv(id)
        if r then acked = tonumber(r) else Host.Sleep(0.0002) end
      end
      D.SendMessage(D.CreateMessage(size), id)
    end
    T.wait_until(function()
      local r = T.recv(id)
      if r then acked = tonumber(r) end
      return acked == COUNT
    end, "the worker to take every message", 120)
    D.DeinitializeTrain(id)
  end
  print("peak " .. vm_hwm_kib())
end

local loop, what = ...
if loop then
  run_loop(loop, what)
  return
end

-- The parent: runs each loop and its twin in child hosts of this very program and module.
local prefix = ""
-- AddressSanitizer keeps freed memory aside for a while, which would count in both peaks.
if Host.Sanitizer == "address" then
  prefix = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0\" "
end

local function peak_of(loop, what)
  local p = assert(io.popen(prefix .. T.child_host_command(arg[0], loop .. " " .. what) .. " 2>&1"))
  local out = p:read("*a")
  local ok = p:close()
  local kib = out:match("peak (%d+)")
  T.check(ok and kib, loop .. " " .. what .. " failed: " .. out)
  return tonumber(kib)
end

for _, loop in ipairs({ "host-creates", "worker-creates", "worker-receives" }) do
  local messages, strings = peak_of(loop, "message"), peak_of(loop, "string")
  print(string.format("%s: peak %.1f MiB with messages, %.1f MiB with strings", loop,
    messages / 1024, strings / 1024))
  T.check(messages <= 2 * strings, string.format(
    "%s: messages peak at %d KiB, more than twice the strings' %d KiB", loop, messages, strings))
end

T.done()
