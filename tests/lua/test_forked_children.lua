-- Processes forked from a busy server. While trains make and drop messages of every size on
-- their threads, the host forks again and again, and each child makes and frees messages of
-- every size itself, then ends: a lock of the module's that a train's thread held at the fork
-- must not stay held in the child, which has no such thread to release it. Then forks beside
-- trains that raise Lua errors, whose unwinder's lock the module cannot take around a fork: a
-- child that only execs, and one forked before any train raised, must end; one forked while
-- trains raise may wait for good at its own first Lua error, and is only counted. Each child
-- gets a deadline of its own; one that misses it is killed and counted as hung.
local T = require "testlib"
local ffi = require "ffi"
local bit = require "bit"

local D = Drezinator

ffi.cdef [[
int fork(void);
void _exit(int status);
int waitpid(int pid, int *status, int options);
int kill(int pid, int signal);
int execv(const char *path, char *const argv[]);
]]
-- Each looked up here, as a child's first call would look it up in the loader.
local C = {}
for _, name in ipairs({ "fork", "_exit", "waitpid", "kill", "execv" }) do C[name] = ffi.C[name] end
local SIGKILL, WNOHANG = 9, 1

local FORKS, RAISING_FORKS, TRAINS = 20, 40, 6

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

-- Forks `count` children, each after a short pause in which the trains go on, that run
-- `child` and exit with its status (5 when it raised); each has `deadline` seconds. Returns how
-- many hung and the list of those that ended with another status than 0.
local function fork_children(count, child, deadline)
  local children = {}
  for k = 1, count do
    Host.Sleep(0.01)  -- the trains go on between forks
    io.stdout:flush()
    io.stderr:flush()
    local pid = C.fork()
    if pid == 0 then
      local ran, code = pcall(child)
      C._exit(ran and code or 5)  -- never back into the host's own exit
    end
    T.check(pid > 0, "fork " .. k)
    children[k] = { pid = pid, deadline = Host.Time() + deadline }
  end
  local status = ffi.new("int[1]")
  local hung, failed, waiting = 0, {}, count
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
  return hung, failed
end
-- What a child runs of Lua's is never compiled: the compiler maps its machine code, and
-- registers it with the C library's unwinder, under the lock that may be held in a child.
jit.off(fork_children, true)

-- Runs one case of forks and checks that every child ended with status 0 in time.
local function check_children(what, count, child)
  local hung, failed = fork_children(count, child, 60)
  print(string.format("%s: %d of %d children hung", what, hung, count))
  T.eq(hung, 0, what .. ": children that hung, of " .. count)
  T.eq(#failed, 0, what .. ": " .. table.concat(failed, "; "))
end

D.SetFPSSimulation(0)
do
  local ids = {}
  for k = 1, TRAINS do
    ids[k] = T.unique_id()
    D.InitializeTrain(ids[k], CHURN)
  end
  for k = 1, TRAINS do T.next_message(ids[k], "train " .. k .. " to churn") end
  check_children("forks beside trains that make and drop messages", FORKS, child)
  for k = 1, TRAINS do D.DeinitializeTrain(ids[k]) end
  T.wait_for_workers(0, "the churning trains to end", 60)
end

-- Trains that raise and catch Lua errors, round after round, once the host has sent them a
-- message. LuaJIT raises an error through the C library's unwinder, which takes a lock of its
-- own: with GCC 12's libgcc once any machine code was registered with it, as the compiler does
-- with each area of code it maps (each train here has compiled its loop before it reports),
-- with older ones (GCC 10's) the loader's lock of the C library, on every error.
local RAISES = T.WORKER_PRELUDE .. [[
local s = 0
for i = 1, 1000 do s = s + i end  -- compiled: its state's first area of machine code
local raising = false
function Think()
  if not raising then
    raising = RecvMessage() ~= nil
    if raising then report("raising") end
    return
  end
  for _ = 1, 50 do pcall(error, "raised on purpose") end
end
report("ready")
]]

-- The child's own Lua error, caught; exit status 0.
local function raise_one()
  local ok = pcall(error, "the child's own error")
  return ok and 4 or 0
end
jit.off(raise_one)

-- The child runs nothing of Lua's but the call to exec a program that ends at once.
local TRUE = "/bin/true"
local true_argv = ffi.new("char *[2]")
true_argv[0] = ffi.cast("char *", TRUE)
local function exec_true()
  C.execv(TRUE, true_argv)
  return 6  -- exec failed
end
jit.off(exec_true)

do
  local ids = {}
  for k = 1, TRAINS do
    ids[k] = T.unique_id()
    D.InitializeTrain(ids[k], RAISES)
  end
  for k = 1, TRAINS do T.eq(T.next_message(ids[k], "train " .. k .. " to be ready"), "ready") end
  check_children("forks before any train raised, each child raising an error", FORKS, raise_one)
  for k = 1, TRAINS do
    D.SendMessage(T.text_message("go"), ids[k])
    T.eq(T.next_message(ids[k], "train " .. k .. " to raise"), "raising")
  end
  check_children("forks while trains raise errors, each child only execing", FORKS, exec_true)
  -- The known limit: a child forked while a train's thread was inside the unwinder waits for
  -- that lock at its first own Lua error, for good. Counted and reported, not failed: how
  -- many hang depends on the timing and on the C library's unwinder.
  local hung, failed = fork_children(RAISING_FORKS, raise_one, 10)
  print(string.format("known limit, not a failure: forks while trains raise errors, each child "
    .. "raising an error: %d of %d children hung", hung, RAISING_FORKS))
  T.eq(#failed, 0, "forks while trains raise errors: " .. table.concat(failed, "; "))
  for k = 1, TRAINS do D.DeinitializeTrain(ids[k]) end
  T.wait_for_workers(0, "the raising trains to end", 60)
end
D.SetFPSSimulation(5)

T.done()
