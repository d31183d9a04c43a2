-- Scheduling controls: the pause after each tick (100 ms until set, then as set, 0 and
-- negative values included), the published time in single precision, and CPU affinity of
-- the host's thread and of workers.
local T = require "testlib"

local D = Drezinator

-- A probe reports "up _TIME cpus" at its start. It answers each message one tick after the
-- tick that received it, so that the answer shows settings made before the message was sent:
-- "text time _TIME tick SysTime cpus", cpus being its thread's Cpus_allowed_list. A message
-- "mask:N" makes it call SetAffinityMask(N) at once.
local PROBE = T.WORKER_PRELUDE .. [[
local function cpus()
  local f = io.open("/proc/thread-self/status")
  local status = f:read("*a")
  f:close()
  return status:match("Cpus_allowed_list:%s*(%S+)") or "?"
end
local function fmt(v) return string.format("%.17g", v) end
report("up " .. fmt(_TIME) .. " " .. cpus())
local pending, ticks = {}, 0
function Think(time)
  ticks = ticks + 1
  local now = SysTime()
  for _, text in ipairs(pending) do
    report(string.format("%s %s %s %d %.17g %s", text, fmt(time), fmt(_TIME), ticks, now, cpus()))
  end
  pending = {}
  while true do
    local m = RecvMessage()
    if not m then break end
    local text = m:ReadData(-1)
    local mask = text:match("^mask:(%S+)$")
    if mask then SetAffinityMask(tonumber(mask)) end
    pending[#pending + 1] = text
  end
end
]]

local function fmt(v) return string.format("%.17g", v) end

local started = {}

-- Starts a probe and returns its id and its start report: _TIME and cpus.
local function start_probe(extra)
  local id = T.unique_id()
  D.InitializeTrain(id, PROBE .. (extra or ""))
  started[#started + 1] = id
  local up = T.next_message(id, "the probe's start")
  local start_time, cpus = up:match("^up (%S+) (%S+)$")
  T.check(start_time, "start report " .. up)
  return id, start_time, cpus
end

local asked = 0
local function ask(id, text)
  asked = asked + 1
  text = text or ("ask" .. asked)
  D.SendMessage(T.text_message(text), id)
  local reply = T.next_message(id, "the answer to " .. text)
  local got, time, start_time, tick, now, cpus =
    reply:match("^(%S+) (%S+) (%S+) (%d+) (%S+) (%S+)$")
  T.eq(got, text, "answer " .. reply)
  return { time = time, start_time = start_time, tick = tonumber(tick), now = tonumber(now),
    cpus = cpus }
end

-- Three answers in a row: ticks count on, and between two answers each tick took at least
-- `pause` seconds.
local function check_pauses(id, pause, what)
  local last = ask(id)
  for _ = 1, 2 do
    local r = ask(id)
    T.check(r.tick > last.tick, what .. ": ticks counted on")
    local least = pause * (r.tick - last.tick) - 1e-6
    T.check(r.now - last.now >= least, string.format("%s: %d ticks in %.6f s", what,
      r.tick - last.tick, r.now - last.now))
    last = r
  end
  return last
end

-- Before SetFPSSimulation and UpdateThink: 100 ms pauses, time 0 in Think and in _TIME.
local early, early_start_time, early_cpus = start_probe()
do
  T.eq(early_start_time, "0", "_TIME before any UpdateThink")
  local r = check_pauses(early, 0.1, "default pause")
  T.eq(r.time, "0", "Think's time before any UpdateThink")
end

D.SetFPSSimulation(10)

-- UpdateThink rounds to single precision, ties to even, and reaches running workers in
-- Think's first argument but not in their _TIME.
local function single(v)
  local m = D.CreateMessage(5)
  m:WriteFloat(v)
  m:Seek(0)
  return m:ReadFloat()
end
do
  T.eq(single(0.1), 0.100000001490116119384765625, "0.1 as a single in a message")
  local nan = 0 / 0
  local cases = {
    { 0.1, 0.100000001490116119384765625 },
    { 1e39, math.huge },
    { -1e39, -math.huge },
    { 16777217, 16777216 },
    { 16777219, 16777220 },
    { -2.5, -2.5 },
    { 3.4028234663852886e38, 3.4028234663852886e38 },
    { 2 ^ -149, 2 ^ -149 },
    { 1e-46, 0 },
    { nan, nan },
    { 12.25, 12.25 },
  }
  for _, case in ipairs(cases) do
    local given, expected = case[1], case[2]
    local what = "UpdateThink(" .. fmt(given) .. ")"
    T.eq(select("#", D.UpdateThink(given)), 0, what .. " results")
    local r = ask(early)
    if expected ~= expected then
      T.check(r.time:find("nan"), what .. ": Think's time " .. r.time)
    else
      T.eq(r.time, fmt(expected), what .. ": Think's time")
      T.eq(single(given), expected, what .. ": the single in a message")
    end
    T.eq(r.start_time, "0", what .. ": _TIME of a worker started before")
  end

  D.UpdateThink(0.1)
  local later, later_start_time = start_probe()
  T.eq(later_start_time, fmt(0.100000001490116119384765625), "_TIME after UpdateThink(0.1)")
  D.UpdateThink(1e39)
  local r = ask(later)
  T.eq(r.time, fmt(math.huge), "Think's time after UpdateThink(1e39)")
  T.eq(r.start_time, fmt(0.100000001490116119384765625), "_TIME after a later UpdateThink")
end

-- A new pause reaches running workers.
check_pauses(early, 0.01, "pause of 10 ms")
D.SetFPSSimulation(250)
check_pauses(early, 0.25, "pause of 250 ms")
D.SetFPSSimulation(10)

-- No pause: ticks follow each other at once (5000 of them would take 50 s with even 10 ms
-- pauses), and the stop is still seen.
do
  local path = os.tmpname()
  local id = T.unique_id()
  D.SetFPSSimulation(0)
  D.InitializeTrain(id, T.WORKER_PRELUDE .. string.format([[
KEEP = close_marker(%q)
local ticks = 0
function Think()
  ticks = ticks + 1
  if ticks == 5000 then report("5000 ticks") end
end
]], path))
  T.eq(T.next_message(id, "5000 ticks without pauses"), "5000 ticks")
  D.DeinitializeTrain(id)
  T.wait_closed(path, "the unpaused worker to close")
  os.remove(path)
  D.SetFPSSimulation(10)
end

-- Negative values have no meaning as a pause; workers started under them and running when
-- they are set go on ticking and can be stopped.
do
  local path = os.tmpname()
  D.SetFPSSimulation(-1)
  local id = start_probe(string.format("KEEP = close_marker(%q)\n", path))
  local first = ask(id)
  T.check(ask(id).tick > first.tick, "ticks with a pause of -1")
  D.SetFPSSimulation(-2147483648)
  local last = ask(id)
  T.check(ask(id).tick > last.tick, "ticks with a pause of -2147483648")
  ask(early)
  D.DeinitializeTrain(id)
  T.wait_closed(path, "the worker stopped during negative pauses to close")
  os.remove(path)
  D.SetFPSSimulation(10)
end

-- CPU affinity. Lists as /proc shows them ("0-3,6") become sets, written back in one form.
local function parse_cpus(list)
  local set = {}
  for part in list:gmatch("[^,]+") do
    local from, to = part:match("^(%d+)-(%d+)$")
    from = tonumber(from or part)
    for cpu = from, tonumber(to or from) do set[cpu] = true end
  end
  return set
end

local function show_cpus(set)
  local list = {}
  for cpu in pairs(set) do list[#list + 1] = cpu end
  table.sort(list)
  return table.concat(list, ",")
end

local function host_cpus()
  local f = assert(io.open("/proc/thread-self/status"))
  local status = f:read("*a")
  f:close()
  return parse_cpus(assert(status:match("Cpus_allowed_list:%s*(%S+)")))
end

-- The mask of a set's CPUs below 32, as the signed 32-bit integer that SetAffinityMask takes.
local function mask_of(set)
  local mask = 0
  for cpu in pairs(set) do
    if cpu < 32 then mask = mask + 2 ^ cpu end
  end
  if mask >= 2 ^ 31 then mask = mask - 2 ^ 32 end
  return mask
end

-- The CPUs that a thread of this process may be given: those online, narrowed to the
-- process's cpuset where the cgroup files show one (the second path is the older hierarchy).
local function system_cpus()
  local set = parse_cpus(assert(T.read_file("/sys/devices/system/cpu/online"):match("%S+")))
  local cgroup = T.read_file("/proc/self/cpuset"):match("%S+")
  if cgroup then
    for _, path in ipairs({ "/sys/fs/cgroup" .. cgroup .. "/cpuset.cpus.effective",
      "/sys/fs/cgroup/cpuset" .. cgroup .. "/cpuset.effective_cpus" }) do
      local list = T.read_file(path):match("%S+")
      if list then
        local allowed = parse_cpus(list)
        for cpu in pairs(set) do set[cpu] = allowed[cpu] end
        break
      end
    end
  end
  return set
end

local function below_32(set)
  local low = {}
  for cpu in pairs(set) do
    if cpu < 32 then low[cpu] = true end
  end
  return low
end

local initial, available = host_cpus(), system_cpus()
T.check(available[0] and available[1], "CPUs 0 and 1 to work with: " .. show_cpus(available))
T.eq(show_cpus(parse_cpus(early_cpus)), show_cpus(initial), "a worker's first affinity")
do
  local function only(...)
    local set = {}
    for _, cpu in ipairs({ ... }) do
      if available[cpu] then set[cpu] = true end
    end
    return show_cpus(set)
  end
  local cases = {
    { 1, only(0) },
    { 5, only(0, 2) },
    { 3, only(0, 1) },
    { 0, only(0, 1) },  -- an empty set changes nothing
  }
  -- A CPU that the host may not use: asking for it alone changes nothing.
  for cpu = 31, 2, -1 do
    if not available[cpu] then
      cases[#cases + 1] = { mask_of({ [cpu] = true }), only(0, 1) }
      break
    end
  end
  for _, case in ipairs(cases) do
    T.eq(select("#", D.SetAffinityMask(case[1])), 0, "results of SetAffinityMask")
    T.eq(show_cpus(host_cpus()), case[2], "host's CPUs after SetAffinityMask(" .. case[1] .. ")")
  end

  D.SetAffinityMask(-1)
  T.eq(show_cpus(host_cpus()), show_cpus(below_32(available)),
    "host's CPUs after SetAffinityMask(-1)")

  -- A worker starts with the host thread's affinity and keeps it when the host changes its
  -- own; SetAffinityMask in a worker changes that worker's thread alone.
  D.SetAffinityMask(2)
  local pinned, _, pinned_cpus = start_probe()
  T.eq(show_cpus(parse_cpus(pinned_cpus)), "1", "affinity of a worker started on CPU 1")
  D.SetAffinityMask(3)
  T.eq(show_cpus(parse_cpus(ask(pinned).cpus)), "1", "worker's CPUs after the host's change")
  local pair, _, pair_cpus = start_probe()
  T.eq(show_cpus(parse_cpus(pair_cpus)), "0,1", "affinity of a worker started on CPUs 0 and 1")
  T.eq(show_cpus(parse_cpus(ask(pair, "mask:1").cpus)), "0", "worker's CPUs after its own call")
  T.eq(show_cpus(host_cpus()), "0,1", "host's CPUs after a worker's call")
  T.eq(show_cpus(parse_cpus(ask(pinned).cpus)), "1", "other worker's CPUs after a worker's call")
  T.eq(show_cpus(parse_cpus(ask(early).cpus)), show_cpus(initial),
    "CPUs of a worker started before any change")

  -- Back to the start; a CPU from 32 on cannot be asked for again.
  D.SetAffinityMask(mask_of(initial))
  T.eq(show_cpus(host_cpus()), show_cpus(below_32(initial)), "host's CPUs restored")
end

for _, id in ipairs(started) do D.DeinitializeTrain(id) end
T.wait_for_workers(0, "every worker to end")
T.done()
