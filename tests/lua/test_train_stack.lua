-- A train's thread has the stack that a thread made with default attributes has, which the
-- operator sets with the soft stack limit (ulimit -s) before the server starts: that much on
-- 32-bit, at least 1 MiB; on 64-bit at least 16 MiB; with no limit at all, what the default
-- limit gives. On 32-bit the limit therefore sets how many trains fit and how deep a train may
-- recurse through C functions. Each case runs in a child host started under its limit.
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
local stack, ticks = tonumber(size[0]), 0
-- Recursion through C functions that LuaJIT stops only at its Lua stack's limit, each as deep
-- as the server's own thread holds under the default limit.
local o = setmetatable({}, { __tostring = function(o) return string.format("%s", o) end })
local callback
callback = ffi.cast("int (*)(int)", function(n) return callback(n + 1) end)
local recursions = {
  function() return tostring(o) end,
  function() return callback(0) end,
}
function Think()
  ticks = ticks + 1
  if ticks == 1 then
    local parsed = loadstring("return " .. ("("):rep(300) .. "1" .. (")"):rep(300))
    local _, matched = pcall(string.match, ("a"):rep(5000), ("a?"):rep(2000) .. "b")
    report(string.format("%.0f|%s|%s", stack, tostring(parsed), tostring(matched)))
  elseif ticks == 2 and DEEP then
    local errors = {}
    for i, recurse in ipairs(recursions) do
      local ok, err = pcall(recurse)
      errors[i] = tostring(ok) .. " " .. tostring(err)
    end
    report(table.concat(errors, "|"))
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
  -- The child: one train's stack, printed; with "deep", what its recursions end in after that.
  local deep = count_arg == "deep"
  local id = T.unique_id()
  D.InitializeTrain(id, "local DEEP = " .. tostring(deep) .. "\n" .. REPORTS_STACK)
  print("stack " .. T.next_message(id, "the train's stack size"))  -- its size and the errors
  io.stdout:flush()
  if deep then print("recursion " .. T.next_message(id, "the train's recursions")) end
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
  local p = assert(io.popen("(" .. command .. ") 2>&1; echo \"exit status $?\""))
  local text = p:read("*a")
  p:close()
  if text == "refused\nexit status 0\n" then return nil end
  return text
end

-- The stack of a train under each limit, in MiB, and whether recursion through C functions as
-- deep as the server's own thread holds under the default limit ends in the catchable "stack
-- overflow" there: {limit, 32-bit, 64-bit, caught on 32-bit}; on 64-bit it always is. The C
-- library gives threads 2 MiB when the limit is unlimited, where the server's own thread may
-- grow without bound; ThreadSanitizer restarts such a process with a limit of 32 MiB.
local bits = Host.Arch == "i686" and 32 or 64
local cases = {
  { 8192, 8, 16, true },
  { 2048, 2, 16, false },
  { 4096, 4, 16, false },
  { 512, 1, 16, false },
  { 32768, 32, 32, true },
  { "unlimited", 8, Host.Sanitizer == "thread" and 32 or 16, true },
}
for _, case in ipairs(cases) do
  local limit, expected = case[1], bits == 32 and case[2] or case[3]
  local deep = bits == 64 or case[4]
  local text = child(limit, deep and "stack deep" or "stack")
  if text == nil then
    print(string.format("skipped: ulimit -s %s (above the hard limit)", limit))
  else
    local under = "under ulimit -s " .. limit
    local stack, parsed, matched = text:match("stack (%d+)|([^|]*)|([^\n]*)")
    T.check(stack, "child host " .. under .. ": " .. text)
    T.eq(tonumber(stack) / MiB, expected, "MiB of a train's stack " .. under)
    T.check(parsed:find("too many syntax levels", 1, true), "parser " .. under .. ": " .. parsed)
    T.eq(matched, "pattern too complex", "pattern matcher " .. under)
    if deep then
      local errors = text:match("recursion ([^\n]*)")
      T.check(errors, "recursion through C functions " .. under .. ": " .. text)
      for err in errors:gmatch("[^|]+") do
        T.check(err:find("^false ") and err:find("stack overflow", 1, true)
          and not err:find("C stack", 1, true), "recursion " .. under .. ": " .. err)
      end
    end
    T.check(text:find("exit status 0\n$"), "child host " .. under .. ": " .. text)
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
