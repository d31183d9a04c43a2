-- A process forked from a busy server: while trains make and drop messages of every size on
-- their threads, the host forks again and again, and each child makes and frees messages of
-- every size itself, then ends. A lock that a train's thread held at the fork must not stay
-- held in the child, which has no such thread to release it. Each child gets a deadline of its
-- own; one that misses it is killed and counted as hung.
local T = require "testlib"
local ffi = require "ffi"
local bit = require "bit"

local D = Drezinator

ffi.cdef [[
int fork(void);
void _exit(int status);
int waitpid(int pid, int *status, int options);
int kill(int pid, int signal);
]]
local C = ffi.C
local SIGKILL, WNOHANG = 9, 1

local FORKS, TRAINS = 20, 6

-- The sanitizers' own allocators take none of their locks before a fork: a child then may wait
-- in one that a train's thread held, in a calloc of the module's or in the host's Lua state.
if Host.Sanitizer then
  print("skipped: the " .. Host.Sanitizer .. " sanitizer's allocator is not fork-safe")
  T.done()
  return
end

-- One size of each class of cached blocks, 16 bytes to 64 KiB, four classes to each power of
-- two: the classes' own capacities.
local sizes = { 16 }
for shift = 4, 15 do
  for step = 1, 4 do sizes[#sizes + 1] = 2 ^ shift + step * 2 ^ (shift - 2) end
end
T.eq(#sizes, 49, "classes")
T.eq(sizes[#sizes], 65536, "largest class")

-- Each train makes and drops messages of every size, round after round, and has the dropped
-- ones finalised often; it reports after its first Think, which went through every size twice.
local CHURN = T.WORKER_PRELUDE .. "local sizes = {" .. table.concat(sizes, ",") .. "}\n" .. [[
local next_size, reported = 0, false
function Think()
  for i = 1, 100 do
    next_size = next_size % #sizes + 1
    local m = CreateMessage(sizes[next_size])
    m:WriteUInt8(next_size)
    if i % 25 == 0 then collectgarbage("step") end
  end
  if not reported then
    reported = true
    report("churning")
  end
end
]]

-- In the child: messages of every size made, checked and freed, eight rounds of them; the
-- bytes of each round go back to the cache before the next round takes them again.
-- Exit status 0 when all went well, 4 when a message read wrong, 5 when something raised.
local function child()
  for _ = 1, 8 do
    local made = {}
    for i, size in ipairs(sizes) do
      local m = D.CreateMessage(size)
      m:Seek(size - 2)
      m:WriteUInt8(i)
      m:Seek(size - 2)
      if m:ReadUInt8() ~= i then return 4 end
      made[i] = m
    end
    made = nil
    collectgarbage("collect")
    collectgarbage("collect")  -- the finalisers of the first cycle's garbage
  end
  return 0
end

D.SetFPSSimulation(0)
local ids = {}
for k = 1, TRAINS do
  ids[k] = T.unique_id()
  D.InitializeTrain(ids[k], CHURN)
end
for k = 1, TRAINS do T.next_message(ids[k], "train " .. k .. " to churn") end

local children = {}
for k = 1, FORKS do
  Host.Sleep(0.01)  -- the trains churn on between forks
  io.stdout:flush()
  io.stderr:flush()
  local pid = C.fork()
  if pid == 0 then
    local ran, code = pcall(child)
    C._exit(ran and code or 5)  -- never back into the host's own exit
  end
  T.check(pid > 0, "fork " .. k)
  children[k] = { pid = pid, deadline = Host.Time() + 60 }
end

-- Each child is waited for until it ends or its deadline passes; then it is killed and counted
-- as hung.
local status = ffi.new("int[1]")
local hung, failed, waiting = 0, {}, FORKS
while waiting > 0 do
  for k, c in ipairs(children) do
    if c.pid then
      if C.waitpid(c.pid, status, WNOHANG) == c.pid then
        local code, signal = bit.rshift(status[0], 8), bit.band(status[0], 127)
        if code ~= 0 or signal ~= 0 then
          failed[#failed + 1] = string.format("child %d: status %d, signal %d", k, code, signal)
        end
        c.pid, waiting = nil, waiting - 1
      elseif Host.Time() > c.deadline then
        C.kill(c.pid, SIGKILL)
        C.waitpid(c.pid, status, 0)
        hung = hung + 1
        c.pid, waiting = nil, waiting - 1
      end
    end
  end
  Host.Sleep(0.005)
end
print(string.format("%d of %d children hung", hung, FORKS))

for k = 1, TRAINS do D.DeinitializeTrain(ids[k]) end
T.wait_for_workers(0, "the churning trains to end", 60)
D.SetFPSSimulation(5)
T.eq(hung, 0, "children that hung, of " .. FORKS)
T.eq(#failed, 0, table.concat(failed, "; "))

T.done()
