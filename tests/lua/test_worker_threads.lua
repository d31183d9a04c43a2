-- A train's thread: InitializeTrain creates exactly one, on the host's thread, which takes the
-- host thread's signal mask, CPU affinity, name and nice value of that moment and ends after
-- DeinitializeTrain; a train started in a forked child runs there.
local T = require "testlib"
local ffi = require "ffi"
local bit = require "bit"

local D = Drezinator

ffi.cdef [[
typedef struct { unsigned char bits[128]; } drz_test_set;  /* sigset_t, cpu_set_t */
int sigemptyset(drz_test_set *set);
int sigaddset(drz_test_set *set, int signal);
int pthread_sigmask(int how, const drz_test_set *set, drz_test_set *old);
int sched_getaffinity(int pid, size_t size, drz_test_set *set);
int sched_setaffinity(int pid, size_t size, const drz_test_set *set);
int setpriority(int which, int who, int prio);
int prctl(int option, const char *name, unsigned long, unsigned long, unsigned long);
int fork(void);
void _exit(int status);
int waitpid(int pid, int *status, int options);
int kill(int pid, int signal);
]]
local C = ffi.C
local SIG_BLOCK, SIG_SETMASK = 0, 2
local SIGUSR1, SIGTERM, SIGKILL = 10, 15, 9
local PRIO_PROCESS, WNOHANG, PR_SET_NAME = 0, 1, 15

D.SetFPSSimulation(100)

-- The calling thread's id: the first field of its stat file.
local function own_tid()
  local f = assert(io.open("/proc/thread-self/stat"))
  local tid = f:read("*n")
  f:close()
  return tid
end

-- This process's id, read anew in a forked child.
local function process_id()
  local f = assert(io.open("/proc/self/stat"))
  local id = f:read("*n")
  f:close()
  return id
end

local host = own_tid()

-- The process's thread ids as a set, and how many.
local function tasks()
  local set, n = {}, 0
  local ls = assert(io.popen("ls /proc/" .. process_id() .. "/task"))  -- not ls's own /proc/self
  for tid in ls:lines() do
    set[tonumber(tid)] = true
    n = n + 1
  end
  ls:close()
  return set, n
end

local function task_file(tid, name)
  return T.read_file("/proc/" .. process_id() .. "/task/" .. tid .. "/" .. name)
end

-- What a thread takes from its creator, as /proc shows it for thread tid.
local function signal_mask(tid) return task_file(tid, "status"):match("SigBlk:%s*(%x+)") end
local function cpus(tid) return task_file(tid, "status"):match("Cpus_allowed:%s*([%x,]+)") end
local function name(tid) return task_file(tid, "comm"):match("^(.-)\n?$") end
local function nice(tid)
  local fields = {}
  for field in task_file(tid, "stat"):match("%) (.*)$"):gmatch("%S+") do
    fields[#fields + 1] = field
  end
  return fields[17]  -- field 19 of the file; the name and the id before ") " are two
end

-- A train that reports the id of its thread from its first Think.
local REPORTS_TID = T.WORKER_PRELUDE .. [[
local f = io.open("/proc/thread-self/stat")
local tid = f:read("*n")
f:close()
local sent = false
function Think()
  if not sent then
    sent = true
    report(tostring(tid))
  end
end
]]

-- A train started in a forked child ticks there. The parent runs a train of its own when it
-- forks, so that the child inherits a module with a registered train and a running worker
-- whose thread it lacks. The child reports through its exit status: 0 when its train's first
-- message came from a thread of the child's, 2 when InitializeTrain raised, 3 when nothing
-- came, 4 when the thread is not the child's, 5 when the check itself failed. ThreadSanitizer
-- refuses threads after a fork of a process with threads unless die_after_fork=0 (the test's
-- TSAN_OPTIONS has it): its own death then shows as status 66.
do
  local parent = T.unique_id()
  D.InitializeTrain(parent, REPORTS_TID)
  T.next_message(parent, "the parent's train to tick")
  local child_id = T.unique_id()
  io.stdout:flush()
  io.stderr:flush()
  local child = C.fork()
  T.check(child >= 0, "fork")
  if child == 0 then
    local ran, code = pcall(function()
      if not pcall(D.InitializeTrain, child_id, REPORTS_TID) then return 2 end
      local deadline = Host.Time() + 60
      while Host.Time() < deadline do
        local tid = T.recv(child_id)
        if tid then return tasks()[tonumber(tid)] and 0 or 4 end
        Host.Sleep(0.005)
      end
      return 3
    end)
    C._exit(ran and code or 5)  -- never back into the host's own exit
  end
  local status = ffi.new("int[1]")
  local deadline = Host.Time() + 90
  while C.waitpid(child, status, WNOHANG) ~= child do
    if Host.Time() > deadline then
      C.kill(child, SIGKILL)
      C.waitpid(child, status, 0)
      error("the forked child did not end")
    end
    Host.Sleep(0.005)
  end
  local code, signal = bit.rshift(status[0], 8), bit.band(status[0], 127)
  T.eq(signal, 0, "signal that ended the forked child")
  T.eq(code, 0, "forked child's status")
  D.DeinitializeTrain(parent)
  T.wait_for_workers(0, "the parent's train to end")
end

-- ThreadSanitizer starts a thread of its own with the process's first other thread: that one
-- exists by now, so every new thread counted below is a worker's.
T.check(Host.Sanitizer ~= "thread" or select(2, tasks()) == 2,
  "ThreadSanitizer's thread beside the host's")

-- Each InitializeTrain adds exactly one thread, the train's own, whichever trains run already;
-- each thread ends after its train's DeinitializeTrain, the others running on.
do
  local _, base = tasks()
  local running = {}
  for k = 1, 3 do
    local before, n_before = tasks()
    local id = T.unique_id()
    D.InitializeTrain(id, REPORTS_TID)
    local after, n_after = tasks()
    T.eq(n_after, n_before + 1, "threads after InitializeTrain with " .. (k - 1) .. " running")
    local tid = tonumber(T.next_message(id, "train " .. k .. " to report its thread"))
    T.check(after[tid] and not before[tid], "train " .. k .. "'s thread is the new one")
    running[k] = { id = id, tid = tid }
  end
  for k = 1, 3 do
    D.DeinitializeTrain(running[k].id)
    T.wait_until(function() return not tasks()[running[k].tid] end,
      "train " .. k .. "'s thread to end", 60)
    for j = k + 1, 3 do
      T.check(tasks()[running[j].tid], "train " .. j .. "'s thread after train " .. k .. " ended")
    end
  end
  T.eq(select(2, tasks()), base, "threads after every train ended")
end

-- A train's thread has what the host's thread had at InitializeTrain. Each case changes one
-- thing on the host's thread, starts a train, puts it back at once (before the train's thread
-- has run a line) and finds the train's thread with the changed value, the host's with the old.
-- Another train runs all the while, started with the host's thread unchanged: no thread made
-- for it or beside it may serve the new train.
local companion = T.unique_id()
D.InitializeTrain(companion, REPORTS_TID)
T.next_message(companion, "the companion train to tick")
local cases = {
  { "signal mask", signal_mask, function()
    local set, old = ffi.new("drz_test_set"), ffi.new("drz_test_set")
    C.sigemptyset(set)
    C.sigaddset(set, SIGUSR1)
    C.sigaddset(set, SIGTERM)
    T.eq(C.pthread_sigmask(SIG_BLOCK, set, old), 0, "pthread_sigmask")
    return function() return C.pthread_sigmask(SIG_SETMASK, old, nil) == 0 end
  end },
  { "CPU affinity", cpus, function()
    local old = ffi.new("drz_test_set")
    T.eq(C.sched_getaffinity(0, ffi.sizeof(old), old), 0, "sched_getaffinity")
    local allowed = {}
    for cpu = 0, 8 * ffi.sizeof(old) - 1 do
      if bit.band(old.bits[math.floor(cpu / 8)], bit.lshift(1, cpu % 8)) ~= 0 then
        allowed[#allowed + 1] = cpu
      end
    end
    if #allowed < 2 then return nil, "the host's thread may use one CPU only" end
    local last = allowed[#allowed]
    local one = ffi.new("drz_test_set")
    one.bits[math.floor(last / 8)] = bit.lshift(1, last % 8)
    T.eq(C.sched_setaffinity(0, ffi.sizeof(one), one), 0, "sched_setaffinity")
    return function() return C.sched_setaffinity(0, ffi.sizeof(old), old) == 0 end
  end },
  { "name", name, function()
    local old = name(host)
    local new = old == "drz-test-host" and "drz-test-other" or "drz-test-host"
    T.eq(C.prctl(PR_SET_NAME, new, 0, 0, 0), 0, "prctl(PR_SET_NAME)")
    return function() return C.prctl(PR_SET_NAME, old, 0, 0, 0) == 0 end
  end },
  -- Last: putting a higher nice value back down takes a privilege the test may lack, and then
  -- the host's thread keeps the higher value to the end of the script.
  { "nice value", nice, function()
    local old = tonumber(nice(host))
    if old >= 19 then return nil, "the host's thread has the highest nice value already" end
    T.eq(C.setpriority(PRIO_PROCESS, host, math.min(old + 7, 19)), 0, "setpriority")
    return function() return C.setpriority(PRIO_PROCESS, host, old) == 0 end
  end },
}
for _, case in ipairs(cases) do
  local what, read, change = case[1], case[2], case[3]
  local unchanged = read(host)
  local restore, why = change()
  if not restore then
    print(string.format("skipped: %s (%s)", what, why))
  else
    local changed = read(host)
    T.check(changed ~= unchanged, what .. " of the host's thread changed")
    local id = T.unique_id()
    D.InitializeTrain(id, REPORTS_TID)
    local restored = restore()
    if restored then
      T.eq(read(host), unchanged, what .. " of the host's thread put back")
    else
      print(string.format("%s of the host's thread stays changed: %s", what, read(host)))
    end
    local tid = tonumber(T.next_message(id, "the train's report for the " .. what))
    T.eq(read(tid), changed, what .. " of the train's thread")
    D.DeinitializeTrain(id)
    T.wait_until(function() return not tasks()[tid] end, "the train's thread to end", 60)
  end
end
D.DeinitializeTrain(companion)

T.done()
