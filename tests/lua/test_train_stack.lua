-- A train's thread has the stack that a thread made with default attributes has, which the
-- operator sets with the soft stack limit (ulimit -s) before the server starts: that much on
-- 32-bit, at least 1 MiB; on 64-bit at least 16 MiB. On 32-bit the limit therefore sets how many
-- trains fit. Each case runs in a child host started under its limit.
local T = require "testlib"

local D = Drezinator
local MiB = 1048576

-- A train that reports the size of its own thread's stack, and what the limits LuaJIT keeps by
-- itself give there: the parser's on nesting too deep, the pattern matcher's on a pattern too
-- complex, each as its error message.
local REPORTS_STACK = T.WORKER_PRELUDE .. [[
local ffi = require("ffi")
ffi.cdef [=[
typedef union { char bytes[64]; long align; } drz_test_attr;
unsigned long pthread_self(void);
int pthread_getattr_np(unsigned long thread, drz_test_attr *attr);
int pthread_attr_getstack(const drz_test_attr *attr, void **addr, size_t *size);
int pthread_attr_destroy(drz_test_attr *attr);
]=]
local attr, addr, size = ffi.new("drz_test_attr"), ffi.new("void *[1]"), ffi.new("size_t[1]")
assert(ffi.C.pthread_getattr_np(ffi.C.pthread_self(), attr) == 0)
assert(ffi.C.pthread_attr_getstack(attr, addr, size) == 0)
ffi.C.pthread_attr_destroy(attr)
local stack, reported = tonumber(size[0]), false
function Think()
  if not reported then
    reported = true
    local parsed = loadstring("return " .. ("("):rep(300) .. "1" .. (")"):rep(300))
    local _, matched = pcall(string.match, ("a"):rep(5000), ("a?"):rep(2000) .. "b")
    report(string.format("%.0f|%s|%s", stack, tostring(parsed), tostring(matched)))
  end
end
]]

-- A train that reports once, from its first Think.
local IDLE = T.WORKER_PRELUDE .. [[
local reported = false
function Think()
  if not reported then
    reported = true
    report("up")
  end
end
]]

local mode, count_arg = ...
if mode == "stack" then
  -- The child: one train's stack, printed.
  local id = T.unique_id()
  D.InitializeTrain(id, REPORTS_STACK)
  print("stack " .. T.next_message(id, "the train's stack size"))  -- its size and the errors
  D.DeinitializeTrain(id)
  return
elseif mode == "count" then
  -- The child: trains started until one is refused or as many as asked run; each started one
  -- must tick; all are stopped, and the child host waits for their threads at exit.
  local most = assert(tonumber(count_arg))
  D.SetFPSSimulation(100)
  local ids, refusal = {}, "none"
  while #ids < most do
    local id = T.unique_id()
    local ok, err = pcall(D.InitializeTrain, id, IDLE)
    if not ok then
      refusal = err
      break
    end
    ids[#ids + 1] = id
  end
  local waiting, left = {}, #ids
  for _, id in ipairs(ids) do waiting[id] = true end
  T.wait_until(function()
    for id in pairs(waiting) do
      if T.recv(id) then
        waiting[id] = nil
        left = left - 1
      end
    end
    return left == 0
  end, "every started train to tick", 120)
  for _, id in ipairs(ids) do D.DeinitializeTrain(id) end
  print(string.format("started %d (refused: %s)", #ids, refusal))
  return
end

-- Runs this script in a child host in `mode` under the soft stack limit `limit` (KiB, or
-- "unlimited"); returns its output, or nil when the limit cannot be set here.
local function child(limit, mode_words)
  local command = string.format("ulimit -S -s %s 2>/dev/null || { echo refused; exit 0; }; exec %s",
    limit, T.child_host_command(arg[0], mode_words))
  local p = assert(io.popen("(" .. command .. ") 2>&1"))
  local text = p:read("*a")
  p:close()
  if text == "refused\n" then return nil end
  return text
end

-- The stack of a train under each limit, in MiB: {limit, 32-bit, 64-bit}. The C library gives
-- threads 2 MiB when the limit is unlimited; ThreadSanitizer restarts such a process with a
-- limit of 32 MiB.
local bits = Host.Arch == "i686" and 32 or 64
local cases = {
  { 8192, 8, 16 },
  { 2048, 2, 16 },
  { 4096, 4, 16 },
  { 512, 1, 16 },
  { 32768, 32, 32 },
  { "unlimited", 2, Host.Sanitizer == "thread" and 32 or 16 },
}
for _, case in ipairs(cases) do
  local limit, expected = case[1], bits == 32 and case[2] or case[3]
  local text = child(limit, "stack")
  if text == nil then
    print(string.format("skipped: ulimit -s %s (above the hard limit)", limit))
  else
    local stack, parsed, matched = text:match("stack (%d+)|([^|]*)|([^\n]*)")
    T.check(stack, "child host under ulimit -s " .. limit .. ": " .. text)
    T.eq(tonumber(stack) / MiB, expected, "MiB of a train's stack under ulimit -s " .. limit)
    T.check(parsed:find("too many syntax levels", 1, true), "parser under ulimit -s " .. limit
      .. ": " .. parsed)
    T.eq(matched, "pattern too complex", "pattern matcher under ulimit -s " .. limit)
  end
end

-- How many trains fit in a 32-bit process: about 500 under the default limit, as each takes
-- 8 MiB of its address space; at least 1,500 under a limit of 2 MiB. Sanitizers make each thread
-- far heavier, and 64-bit processes have room for more than the test should start.
if Host.Arch ~= "i686" or Host.Sanitizer then
  print("skipped: how many trains fit (32-bit without a sanitizer only)")
else
  local function started(limit, most)
    local text = child(limit, "count " .. most)
    T.check(text, "ulimit -s " .. limit)
    local n = tonumber(text:match("started (%d+)"))
    T.check(n, "child host under ulimit -s " .. limit .. ": " .. text)
    print(string.format("ulimit -s %s: %s", limit, text:match("started [^\n]*")))
    return n
  end
  local default = started(8192, 1000)
  T.check(default >= 400 and default <= 600, "trains that fit under ulimit -s 8192: " .. default)
  T.eq(started(2048, 1500), 1500, "trains started under ulimit -s 2048")
end

T.done()
