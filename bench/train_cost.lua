-- What a train costs: resident memory and address space per idle ticking train, the time to start
-- one, and on i686 how many fit beside a server that already maps USED_MIB of its address space.
-- Usage: drezinator-host bench/train_cost.lua [USED_MIB]; prints, asserts nothing.
local ffi = require("ffi")
local D = Drezinator

local function status(field)
  for line in io.lines("/proc/self/status") do
    local kb = line:match("^" .. field .. ":%s*(%d+) kB")
    if kb then return tonumber(kb) * 1024 end
  end
end

local function threads()
  for line in io.lines("/proc/self/status") do
    local n = line:match("^Threads:%s*(%d+)")
    if n then return tonumber(n) end
  end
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
  local rss0, vm0 = status("VmRSS"), status("VmSize")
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
  print(string.format("idle trains: %d; per train: resident %.1f KiB, address space %.2f MiB",
    count, (rss1 - rss0) / count / 1024, (vm1 - vm0) / count / 1048576))
  print(string.format("start: %.1f us per InitializeTrain; all ticked once after %.1f ms",
    started / count * 1e6, ticked * 1e3))
  stop_all(ids, base_threads)
end

-- Trains that fit beside a server using USED_MIB of its address space: the rest of that space is
-- taken by an inaccessible mapping that costs no memory, then trains start until one fails.
local used_mib = tonumber(arg[1])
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
  local ids = {}
  while true do
    local id = next_id
    next_id = next_id + 1
    local ok, err = pcall(D.InitializeTrain, id, idle)
    if not ok then
      print(string.format("trains that fit: %d (then: %s)", #ids, err))
      break
    end
    ids[#ids + 1] = id
  end
  stop_all(ids, base_threads)
end
