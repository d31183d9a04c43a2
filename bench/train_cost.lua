-- What a train costs: resident memory, address space and mappings per idle ticking train, the
-- time to start one, and how many fit: on i686 beside a server that already maps USED_MIB of its
-- address space, on 64-bit until a limit of the system stops them (or MAX trains ran).
-- Usage: drezinator-host bench/train_cost.lua [USED_MIB [MAX]]; prints, asserts nothing.
-- On 64-bit USED_MIB is ignored: give 0.
local ffi = require("ffi")
local D = Drezinator

local function status(field)
  for line in io.lines("/proc/self/status") do
    local kb = line:match("^" .. field .. ":%s*(%d+) kB")
    if kb then return tonumber(kb) * 1024 end
  end
end

local threads = require("proc_status").threads

local function mappings()
  local n = 0
  for _ in io.lines("/proc/self/maps") do n = n + 1 end
  return n
end

local function first_line(path)
  local f = io.open(path)
  if not f then return "?" end
  local line = f:read("*l")
  f:close()
  return line
end

local function meminfo()
  local kb = {}
  for line in io.lines("/proc/meminfo") do
    local key, n = line:match("^(%S+):%s*(%d+)")
    if key then kb[key] = tonumber(n) * 1024 end
  end
  return kb
end

local function wait(pred)
  local deadline = Host.Time() + 120
  while not pred() do
    if Host.Time() > deadline then error("timed out") end
    Host.Sleep(0.01)
  end
end

local idle = [[
local reported = false
function Think()
  if not reported then
    reported = true
    SendMessage(CreateMessage(1))
  end
end
]]

local next_id = 1
local function start_all(count)
  local ids = {}
  for i = 1, count do
    ids[i] = next_id
    next_id = next_id + 1
    D.InitializeTrain(ids[i], idle)
  end
  return ids
end

local function stop_all(ids, base_threads)
  for _, id in ipairs(ids) do D.DeinitializeTrain(id) end
  wait(function() return threads() == base_threads end)
end

local base_threads = threads()
D.SetFPSSimulation(100)

-- Resident memory and address space of 200 idle trains, each having ticked at least once.
do
  local count = 200
  collectgarbage()
  Host.Sleep(0.5)
  local rss0, vm0, maps0, kb0 = status("VmRSS"), status("VmSize"), mappings(), meminfo()
  local t0 = Host.Time()
  local ids = start_all(count)
  local started = Host.Time() - t0
  local seen = 0
  wait(function()
    for _, id in ipairs(ids) do
      if D.RecvMessage(id) then seen = seen + 1 end
    end
    return seen == count
  end)
  local ticked = Host.Time() - t0
  Host.Sleep(1)
  local rss1, vm1 = status("VmRSS"), status("VmSize")
  print(string.format("idle trains: %d; per train: resident %.1f KiB, address space %.2f MiB, "
    .. "%.2f mappings", count, (rss1 - rss0) / count / 1024, (vm1 - vm0) / count / 1048576,
    (mappings() - maps0) / count))
  -- Of the whole system, so other processes blur these.
  local kb1 = meminfo()
  print(string.format("  kernel: thread stacks and page tables %.1f KiB per train; committed "
    .. "memory %.2f MiB per train", (kb1.KernelStack + kb1.PageTables - kb0.KernelStack
    - kb0.PageTables) / count / 1024, (kb1.Committed_AS - kb0.Committed_AS) / count / 1048576))
  print(string.format("start: %.1f us per InitializeTrain; all ticked once after %.1f ms",
    started / count * 1e6, ticked * 1e3))
  stop_all(ids, base_threads)
end

-- What the process and the system have when a train fails to start, beside their limits: one of
-- these is what stopped it (pthread_create gives EAGAIN for each).
local function limits()
  local limit_nproc = "?"
  for line in io.lines("/proc/self/limits") do
    local soft = line:match("^Max processes%s+(%S+)")
    if soft then limit_nproc = soft end
  end
  local kb = meminfo()
  print(string.format("  threads of this process %d; of the system %s (kernel.threads-max %s, "
    .. "kernel.pid_max %s); this user may have %s (ulimit -u)", threads(),
    first_line("/proc/loadavg"):match("/(%d+)") or "?", first_line("/proc/sys/kernel/threads-max"),
    first_line("/proc/sys/kernel/pid_max"), limit_nproc))
  print(string.format("  mappings %d (vm.max_map_count %s); address space %.1f GiB",
    mappings(), first_line("/proc/sys/vm/max_map_count"), status("VmSize") / 2 ^ 30))
  print(string.format("  resident %.0f MiB; memory available %.0f MiB; committed %.0f of %.0f MiB "
    .. "(vm.overcommit_memory %s)", status("VmRSS") / 2 ^ 20, kb.MemAvailable / 2 ^ 20,
    kb.Committed_AS / 2 ^ 20, kb.CommitLimit / 2 ^ 20,
    first_line("/proc/sys/vm/overcommit_memory")))
end

-- Trains that fit beside a server using USED_MIB of its address space: on i686 the rest of that
-- space is taken by an inaccessible mapping that costs no memory, then trains start until one
-- fails (or MAX run).
local used_mib = tonumber(arg[1])
local max = tonumber(arg[2]) or math.huge
if used_mib and ffi.abi("32bit") then
  ffi.cdef [[
    void *mmap(void *addr, size_t length, int prot, int flags, int fd, long offset);
  ]]
  local MAP_PRIVATE, MAP_ANONYMOUS, MAP_NORESERVE = 0x02, 0x20, 0x4000
  -- In 64 MiB pieces: no hole of a 32-bit space is as large as the whole, and a server's own
  -- mappings are scattered too.
  while status("VmSize") < used_mib * 1048576 do
    local piece = math.min(64 * 1048576, used_mib * 1048576 - status("VmSize"))
    local p = ffi.C.mmap(nil, piece, 0, MAP_PRIVATE + MAP_ANONYMOUS + MAP_NORESERVE, -1, 0)
    assert(ffi.cast("intptr_t", p) ~= -1, "cannot reserve")
  end
  print(string.format("process now maps %.0f MiB", status("VmSize") / 1048576))
end
if used_mib then
  local ids = {}
  local t0 = Host.Time()
  while #ids < max do
    local id = next_id
    next_id = next_id + 1
    local ok, err = pcall(D.InitializeTrain, id, idle)
    if not ok then
      print(string.format("trains that fit: %d (then: %s)", #ids, err))
      limits()
      break
    end
    ids[#ids + 1] = id
  end
  if #ids == max then print(string.format("trains started: %d (as many as asked)", #ids)) end
  local started = Host.Time() - t0
  -- Every train ticks: each reports once from its first Think.
  local waiting = {}
  for _, id in ipairs(ids) do waiting[id] = true end
  local left = #ids
  wait(function()
    for id in pairs(waiting) do
      if D.RecvMessage(id) then
        waiting[id] = nil
        left = left - 1
      end
    end
    return left == 0
  end)
  local ticked = Host.Time() - t0
  local t1 = Host.Time()
  stop_all(ids, base_threads)
  print(string.format("started in %.2f s, all ticked after %.2f s, all ended %.2f s after "
    .. "DeinitializeTrain", started, ticked, Host.Time() - t1))
end
