-- luacheck: no max line length
-- Calls that do nothing, or not what was meant, one per row, for drezinator-host --dev: a host row
-- makes its call three times at its one line, a train row starts a train (or two, `also`) that
-- makes it. `told` is the one line of stderr that tells of it (HOST for the host's place), or
-- `pattern` a Lua pattern of it where the trains' order is not known; a `quiet` row must have no
-- such line (a host row's pattern is then any line at its place). Arguments: the file that stderr
-- goes to, and "dev" (every row's line once, none of the quiet rows) or "quiet" (without --dev:
-- nothing at all). Prints how many rows there were. Run it under taskset with fewer CPUs than
-- the machine has, and SetAffinityMask(-1) is told as widening the host's thread.
local err_file, mode = ...
local D = Drezinator
local here = arg[0]

-- The CPUs the host's thread may use, as the kernel lists them, and as a mask for
-- SetAffinityMask (CPUs 0 to 31; a mask of 2^31 and more is given as the negative number that
-- its 32 bits make, as SetAffinityMask reads integers).
local function thread_cpus()
  local f = assert(io.open("/proc/thread-self/status", "rb"))
  local status = f:read("*a")
  f:close()
  local hex = status:match("Cpus_allowed:%s*([%x,]+)"):gsub(",", "")
  local mask = tonumber(hex:sub(-8), 16)
  if mask >= 2 ^ 31 then mask = mask - 2 ^ 32 end
  return status:match("Cpus_allowed_list:%s*(%S+)"), mask
end
local start_list, start_mask = thread_cpus()

local function cpus_text(list) return (list:find("[-,]") and "CPUs " or "CPU ") .. list end

local SPIN = ": every train now ticks without a pause, each keeping a CPU busy, and a host's loop that drains a train until nothing is left may never end"

local rows = {
  { name = "a pause given in seconds",
    make = function() D.SetFPSSimulation(1 / 60) end,
    told = "HOST: warning: SetFPSSimulation(0.016666666666667) sets a pause of 0 ms: it takes the pause after each Think in whole milliseconds, not seconds or frames per second, and drops the fraction" .. SPIN .. " (a pause of 0.016666666666667 s is SetFPSSimulation(17))" },
  { name = "a pause with a fraction",
    make = function() D.SetFPSSimulation(16.7) end,
    told = "HOST: warning: SetFPSSimulation(16.7) sets a pause of 16 ms: it takes whole milliseconds and drops the fraction (round the value first)" },
  { name = "a negative pause",
    make = function() D.SetFPSSimulation(-5) end,
    told = "HOST: warning: SetFPSSimulation(-5): a negative pause acts as 0" .. SPIN },
  { name = "a pause out of 32 bits",
    make = function() D.SetFPSSimulation(3e9) end,
    told = "HOST: warning: SetFPSSimulation(3000000000): the pause does not fit 32 bits and becomes -2147483648, which acts as 0" .. SPIN },
  { name = "no pause at all, as documented", quiet = true,
    make = function() D.SetFPSSimulation(0) end },
  { name = "a whole pause", quiet = true,
    make = function() D.SetFPSSimulation(10) end },
  { name = "a mask of no CPU",
    make = function() D.SetAffinityMask(0) end,
    told = "HOST: warning: SetAffinityMask(0) selects no CPU that this thread may run on: nothing changes, and the thread keeps the CPUs it had" },
  { name = "-1 to set the mask back", quiet = true,  -- told where it widens, below
    make = function() D.SetAffinityMask(-1) end,
    widens = true },
  { name = "the mask read at the start to set it back", quiet = true,
    make = function() D.SetAffinityMask(start_mask) end },
  { name = "a train's send given an id", id = 40,
    source = "function Think()\n  SendMessage(CreateMessage(1), 7)\nend\n",
    told = "drezinator-host: train 40, tick 1: sv_drezinator_v3.lua:2: warning: SendMessage(m, 7): a train's SendMessage takes only the message and ignores the id 7: the message goes to the host, as every train's does (trains talk only to the host, which passes on to a train what it is to get)" },
  { name = "a train's mask of no CPU", id = 41,
    source = "SetAffinityMask(0)\nfunction Think() end\n",
    told = "drezinator-host: train 41: sv_drezinator_v3.lua:1: warning: SetAffinityMask(0) selects no CPU that this thread may run on: nothing changes, and the thread keeps the CPUs it had" },
  { name = "os.clock in a train", id = 42,
    source = "function Think()\n  local t = os.clock()\n  return t\nend\n",
    told = "drezinator-host: train 42, tick 1: sv_drezinator_v3.lua:2: warning: os.clock() is the CPU time of the whole server process, of all its threads, not this train's: for the time since the worker started use SysTime(), or Think's second argument" },
  { name = "two trains that never seed", id = 43, also = 44,
    source = "function Think()\n  return math.random(6)\nend\n",
    pattern = "^drezinator%-host: train 4[34], tick %d+: math%.random draws without math%.randomseed, as train 4[34] does: every train's state starts from the same seed, so trains that run this draw the same numbers; seed each train once, e%.g%. math%.randomseed%(TRAIN_ID%) %(told once%)$" },
  { name = "two trains seeded alike", id = 45, also = 46,
    source = "math.randomseed(1234)\nfunction Think() return math.random(6) end\n",
    pattern = "^drezinator%-host: train 4[56]: sv_drezinator_v3%.lua:1: warning: math%.randomseed%(1234%) gives train 4[56] the seed of train 4[56]: both draw the same numbers; seed each train apart, e%.g%. math%.randomseed%(TRAIN_ID%)$" },
  { name = "trains seeded apart", id = 47, also = 48, quiet = true,
    source = "math.randomseed(TRAIN_ID)\nfunction Think() return math.random(6) end\n",
    pattern = "^drezinator%-host: train 4[78]: sv_drezinator_v3%.lua:1: " },
  { name = "a train started again with its old seed", id = 49, quiet = true,
    source = "math.randomseed(4242)\nSendMessage(CreateMessage(1))\nfunction Think(_, elapsed) return elapsed end\n",
    restart = true,
    pattern = "math%.randomseed%(4242%)" },
  { name = "a time the host never publishes", id = 50,
    source = "function Think(time)\n  return time\nend\n",
    pattern = "^drezinator%-host: train 50, tick %d+: Think's first argument, time, is 0 on every tick: the host has never called UpdateThink; publish the host's time with Drezinator%.UpdateThink in its frame %(told once%)$" },
}

for _, row in ipairs(rows) do
  if row.make then
    local line = debug.getinfo(row.make, "S").linedefined
    row.pattern = "^drezinator%-host: " .. here:gsub("%p", "%%%0") .. ":" .. line .. ": "
    for _ = 1, 3 do row.make() end
    if row.widens then
      local now_list = thread_cpus()
      if now_list ~= start_list then  -- fewer CPUs at the start than -1 gives: told
        row.quiet = false
        row.told = "HOST: warning: SetAffinityMask(-1) lets this thread run on " .. cpus_text(now_list)
          .. ", past the " .. cpus_text(start_list) .. " that the program started with (from taskset, say, or a service's CPUAffinity=): those do not bound a mask, only a cpuset does; to set a thread's mask back, give the mask it had, read before the first SetAffinityMask, not -1"
      end
    end
    if row.told then row.told = row.told:gsub("^HOST", "drezinator-host: " .. here .. ":" .. line) end
  else
    D.InitializeTrain(row.id, row.source)
    if row.also then D.InitializeTrain(row.also, row.source) end
  end
end
assert(thread_cpus() == start_list, "the host's thread has its CPUs back")

local stderr = require "dev.stderr"
local function stderr_lines() return stderr.lines(err_file) end

-- How many lines of stderr are `row.told`, or match its pattern.
local function count(lines, row)
  return stderr.count(lines, row.told or function(line) return line:find(row.pattern) end)
end

local start = Host.Time()
function Frame()
  for _, row in ipairs(rows) do
    if row.restart and not row.restarted and D.RecvMessage(row.id) then
      row.restarted = true  -- seeded: the same source again under the same id
      D.DeinitializeTrain(row.id)
      D.InitializeTrain(row.id, row.source)
    end
  end
  local lines = stderr_lines()
  if mode == "quiet" then
    assert(#lines == 0, "without --dev: " .. tostring(lines[1]))
    if Host.Time() < start + 2 then return end
  else
    local waiting
    for _, row in ipairs(rows) do
      local n = count(lines, row)
      local expected = row.quiet and 0 or 1
      assert(n <= expected, row.name .. ": told " .. n .. " times:\n" .. table.concat(lines, "\n"))
      if n < expected then waiting = row end
    end
    if waiting then
      assert(Host.Time() < start + 60, "not told: " .. waiting.name .. ":\n" .. (waiting.told or waiting.pattern))
      return
    end
    if Host.Time() < start + 2 then return end  -- time for the quiet rows to be wrongly told
  end
  for _, row in ipairs(rows) do
    if row.id then D.DeinitializeTrain(row.id) end
    if row.also then D.DeinitializeTrain(row.also) end
  end
  print(("calls: %d rows, %s"):format(#rows, mode == "quiet" and "none told" or "each told once, the quiet ones not"))
  return false
end
