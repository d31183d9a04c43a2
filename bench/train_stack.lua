-- How deep a train recurses through C functions with the stack each soft stack limit gives it:
-- for each limit (KiB, default 1024 2048 4096 8192) and each pattern, a child host under that
-- limit runs one train that recurses until LuaJIT's "stack overflow" or the end of its stack.
-- Prints the train's stack, the deepest level reached and whether the error was caught (then
-- also the stack the recursion touched) or the child crashed. Asserts nothing.
-- Usage: drezinator-host [--module FILE] bench/train_stack.lua [LIMIT_KIB ...]
local D = Drezinator

-- Each pattern defines recurse(), which records its level in depth[0] as it goes down.
local patterns = {
  { "ffi callback", [[
local callback
callback = ffi.cast("int (*)(int)", function(n) depth[0] = n return callback(n + 1) end)
local function recurse() return callback(1) end
]] },
  { "__tostring through string.format", [[
local n = 0
local o = setmetatable({}, { __tostring = function(o)
  n = n + 1
  depth[0] = n
  return string.format("%s", o)
end })
local function recurse() n = 0 return tostring(o) end
]] },
  { "table.sort comparator", [[
local n = 0
local function recurse()
  n = n + 1
  depth[0] = n
  local t = { 3, 1, 2 }
  table.sort(t, function(a, b) recurse() return a < b end)
end
]] },
}

-- The train: its stack's size and its level go to a shared mapping of a file, which outlives a
-- crash; the stack touched is its stack mapping's resident size once the recursion returned.
local function train_source(pattern, path)
  return [[
local ffi = require("ffi")
ffi.cdef [=[
typedef union { char bytes[64]; long align; } bench_attr;
unsigned long pthread_self(void);
int pthread_getattr_np(unsigned long thread, bench_attr *attr);
int pthread_attr_getstack(const bench_attr *attr, void **addr, size_t *size);
int open(const char *path, int flags, int mode);
int ftruncate(int fd, long length);
void *mmap(void *addr, size_t length, int prot, int flags, int fd, long offset);
]=]
local attr, base, size = ffi.new("bench_attr"), ffi.new("void *[1]"), ffi.new("size_t[1]")
assert(ffi.C.pthread_getattr_np(ffi.C.pthread_self(), attr) == 0)
assert(ffi.C.pthread_attr_getstack(attr, base, size) == 0)
local low = tonumber(ffi.cast("uintptr_t", base[0]))
local stack = tonumber(size[0])
local fd = ffi.C.open(]] .. string.format("%q", path) .. [[, 66, 384)  -- O_RDWR | O_CREAT, 0600
assert(fd >= 0 and ffi.C.ftruncate(fd, 4096) == 0)
local depth = ffi.cast("int32_t *", ffi.C.mmap(nil, 4096, 3, 1, fd, 0))  -- read, write; shared
depth[1] = stack / 1024
local function report(text)
  local m = CreateMessage(#text)
  m:WriteData(text)
  SendMessage(m)
end
-- Resident KiB of the mapping that holds the stack.
local function touched_kib()
  local inside = false
  for line in io.lines("/proc/self/smaps") do
    local from, to = line:match("^(%x+)-(%x+) ")
    if from then
      inside = tonumber(from, 16) <= low + stack - 1 and tonumber(to, 16) > low + stack - 1
    elseif inside then
      local kib = line:match("^Rss:%s*(%d+) kB")
      if kib then return tonumber(kib) end
    end
  end
end
]] .. pattern .. [[
local done = false
function Think()
  if done then return end
  done = true
  local ok, err = pcall(recurse)
  report(string.format("caught %s %d %d %s", tostring(not ok), depth[0], touched_kib() or -1,
    tostring(err):match("[^\n]*")))
end
]]
end

local mode, index, path = ...
if mode == "measure" then
  local id = 1
  local pattern = patterns[tonumber(index)]
  D.InitializeTrain(id, train_source(pattern[2], path))
  local deadline = Host.Time() + 60
  while Host.Time() < deadline do
    local m = D.RecvMessage(id)
    if m then
      local text = m:ReadData(-1)
      print(text)
      io.stdout:flush()
      if text:find("^caught") then break end
    else
      Host.Sleep(0.005)
    end
  end
  D.DeinitializeTrain(id)
  return
end

local function host_command()
  local lowest = 0
  while arg[lowest - 1] ~= nil do lowest = lowest - 1 end
  local words = { arg[lowest] }
  for i = lowest + 1, -1 do
    if arg[i] == "--module" then words[#words + 1] = "--module " .. arg[i + 1] end
  end
  return table.concat(words, " ")
end

local limits = { ... }
if #limits == 0 then limits = { 1024, 2048, 4096, 8192 } end
local scratch = os.tmpname()
print(string.format("%-10s %-34s %10s %8s  %s", "ulimit -s", "pattern", "stack KiB", "depth",
  "end"))
for _, limit in ipairs(limits) do
  for i, pattern in ipairs(patterns) do
    os.remove(scratch)
    local p = io.popen(string.format("ulimit -S -s %s && %s %s measure %d %s 2>&1; echo status $?",
      limit, host_command(), arg[0], i, scratch))
    local text = p:read("*a")
    p:close()
    local f = io.open(scratch, "rb")
    local bytes = f and f:read(8) or ""
    if f then f:close() end
    local function int32(at)
      local b1, b2, b3, b4 = bytes:byte(at, at + 3)
      return b1 and b1 + b2 * 256 + b3 * 65536 + b4 * 16777216 or "?"
    end
    local depth, stack_kib = int32(1), int32(5)
    local caught, kib = text:match("caught (%S+) %d+ (%-?%d+)")
    local ending
    if caught == "true" then
      ending = string.format("stack overflow caught, %d KiB of the stack touched", kib)
    elseif caught == "false" then
      ending = "returned without an error"
    else
      ending = "crashed (status " .. (text:match("status (%d+)") or "?") .. ")"
    end
    print(string.format("%-10s %-34s %10s %8s  %s", limit, pattern[1], stack_kib, depth, ending))
  end
end
os.remove(scratch)
