-- The benchmark suite: runs every figure with its baseline in the same run, several times,
-- alternating the two, and prints one table. Run by the stand-in host of the release build:
--   drezinator-host bench/run.lua BUILD_DIR [quick]
-- Writes BUILD_DIR/../bench/results.tsv (BUILD_DIR/../bench-x86_64/ for the 64-bit build) and,
-- with gnuplot, size.png and trains.png beside it.
-- BENCH_CPUS="a,b" picks the host's and the worker's CPU (default: the last two allowed);
-- BENCH_REPS=n the repetitions; BENCH_ONLY="roundtrip,oneway,blocks,sweep,init,scale,lateness,
-- registry,icount" some sections only; BENCH_BEFORE=path/to/drezinator.so measures that module too,
-- alternating with this one, and prints its medians beside (before and after a change, in one
-- run); several modules, comma-separated, each optionally named as name=path, get a column each.
-- The instruction counts (icount) need valgrind and are left out without it;
-- BENCH_ICOUNT_JOBS=n runs n of their processes at a time (default 4).
-- Asserts nothing: a figure that misses its target is printed as such.
local build = assert(..., "usage: bench/run.lua BUILD_DIR [quick]")
local quick = select(2, ...) == "quick"
local here = arg[0]:match("^(.*)/[^/]*$") or "."
local wide = Host.Arch == "x86_64"
local word = wide and "64-bit" or "32-bit"
local out_dir = build .. (wide and "/../bench-x86_64" or "/../bench")
local host = build .. "/drezinator-host"
local native = build .. "/drezinator-bench"
local module = build .. "/drezinator.so"

local REPS = tonumber(os.getenv("BENCH_REPS") or "") or (quick and 2 or 5)

local function cpus_allowed()
  local f = assert(io.open("/proc/self/status"))
  local text = f:read("*a")
  f:close()
  local list = {}
  for part in text:match("Cpus_allowed_list:%s*(%S+)"):gmatch("[^,]+") do
    local lo, hi = part:match("^(%d+)-(%d+)$")
    lo, hi = tonumber(lo or part), tonumber(hi or part)
    for c = lo, hi do if c < 31 then list[#list + 1] = c end end
  end
  return list
end

local allowed = cpus_allowed()
local A, B
if os.getenv("BENCH_CPUS") then
  A, B = os.getenv("BENCH_CPUS"):match("^(%d+),(%d+)$")
  A, B = tonumber(A), tonumber(B)
else
  A, B = allowed[#allowed - 1] or allowed[1], allowed[#allowed]
end

-- Runs a command and returns its "key value" lines as key -> list of numbers.
local function run(cmd)
  local p = assert(io.popen(cmd .. " 2>&1"))
  local result, text = {}, {}
  for line in p:lines() do
    text[#text + 1] = line
    local key, value = line:match("^(%S+) (%S+)$")
    if key and tonumber(value) then
      result[key] = result[key] or {}
      table.insert(result[key], tonumber(value))
    end
  end
  local ok = p:close()
  if not next(result) then
    io.stderr:write("bench: no result from: ", cmd, "\n", table.concat(text, "\n"), "\n")
  end
  return result, ok
end

local function cxx(command, ...)
  local parts = { native, command }
  for _, v in ipairs({ ... }) do parts[#parts + 1] = tostring(v) end
  return run(table.concat(parts, " "))
end

local function sorted(list)
  local copy = {}
  for i, v in ipairs(list) do copy[i] = v end
  table.sort(copy)
  return copy
end

local function quantile(list, q)
  local s = sorted(list)
  if #s == 0 then return 0 / 0 end
  return s[math.max(1, math.min(#s, math.ceil(q * #s)))]
end
local function median(list) return quantile(list, 0.5) end

local function first(result, key) return result[key] and result[key][1] or 0 / 0 end

-- Samples: base[key] for the C++ baselines, got[v][key] for the module of variant v (v = 1 is
-- the module under test, v >= 2 those BENCH_BEFORE names, measured alternately with it).
local variants, labels = { module }, { "now" }
for item in (os.getenv("BENCH_BEFORE") or ""):gmatch("[^,]+") do
  local label, path = item:match("^([%w_-]+)=(.+)$")
  variants[#variants + 1] = path or item
  labels[#labels + 1] = label or (#variants == 2 and "before" or "v" .. #variants)
end
local only = os.getenv("BENCH_ONLY")  -- comma-separated sections, e.g. "roundtrip,oneway"
local function wanted(section) return not only or ("," .. only .. ","):find("," .. section .. ",", 1, true) end

local base, got = {}, {}
for v = 1, #variants do got[v] = {} end
local function add(list, key, value)
  list[key] = list[key] or {}
  table.insert(list[key], value)
end
-- Runs a Lua figure once per variant, alternating; f(v, result) stores what it needs.
local function each_variant(f, figure, ...)
  for v, path in ipairs(variants) do
    local parts = { host, "--module", path, here .. "/driver.lua", figure }
    for _, x in ipairs({ ... }) do parts[#parts + 1] = tostring(x) end
    f(v, run(table.concat(parts, " ")))
  end
end

local rows = {}
-- A row of the table: the median of got[1][key] against the median of base[base_key].
local function row(name, unit, key, base_key, target, met)
  local values = got[1][key] or {}
  local m = median(values)
  local b = base_key and base[base_key] and median(base[base_key]) or nil
  local s = sorted(values)
  local spread = #s > 0 and (s[#s] - s[1]) / math.abs(m) * 100 or 0 / 0
  local ratio = b and m / b or nil
  local bs = base_key and base[base_key]
  if bs and #bs == #values and #values > 0 then  -- paired runs: the median of their ratios
    local each = {}
    for i, x in ipairs(values) do each[i] = x / bs[i] end
    ratio = median(each)
  end
  local before = {}
  for v = 2, #variants do
    before[v - 1] = got[v][key] and median(got[v][key]) or nil
  end
  rows[#rows + 1] = {
    name = name, unit = unit, median = m, spread = spread, baseline = b, ratio = ratio,
    before = before, target = target, met = met(m, ratio), samples = values,
    base_samples = base_key and base[base_key] or {},
  }
end
local function le(x) return function(m) return m <= x end end
local function ge(x) return function(m) return m >= x end end
local function ratio_le(x) return function(_, r) return r ~= nil and r <= x end end
local function info() return true end

local started = os.time()
local function note(text) io.stderr:write(string.format("[%3ds] %s\n", os.time() - started, text)) end
note(string.format("host CPU %d, worker CPU %d, %d repetitions%s%s", A, B, REPS,
  quick and " (quick)" or "",
  variants[2] and ", against " .. table.concat(variants, ", ", 2) or ""))

-- Round trip and the size sweep ------------------------------------------------------------
local SIZES = { 16, 64, 256, 1024, 4096, 16384, 65536, 262144, 1048576 }
if wanted("roundtrip") then
  local n = quick and 2000 or 20000
  note("round trip and creation against message size")
  for _ = 1, REPS do
    add(base, "rt-queue", first(cxx("rt-queue", A, B, n), "ns"))
    each_variant(function(v, r)
      for _, size in ipairs(SIZES) do add(got[v], "rt" .. size, first(r, "size" .. size)) end
    end, "roundtrip", A, B, n, unpack(SIZES))
    add(base, "rt-channel", first(cxx("rt-channel", A, B, n, 16), "ns"))
    each_variant(function(v, r)
      for _, size in ipairs(SIZES) do add(got[v], "create" .. size, first(r, "size" .. size)) end
    end, "create", quick and 5000 or 50000, unpack(SIZES))
  end
  got[1]["rt-channel"] = base["rt-channel"]
  for v = 1, #variants do
    for i, big in ipairs(got[v].rt1048576) do add(got[v], "big-vs-small", big / got[v].rt16[i]) end
  end
  row("round trip 16 B, host busy-polls", "ns", "rt16", "rt-queue", "<= 2.5x bare queue",
    ratio_le(2.5))
  row("  MessageChannel round trip 16 B, C++", "ns", "rt-channel", "rt-queue", "(reference)", info)
  row("send + receive 1 MiB vs 16 B", "x", "big-vs-small", nil, "<= 1.2x", le(1.2))
  row("CreateMessage(16) on the host", "ns", "create16", nil, "(bounds the 64 B rate)", info)
  row("CreateMessage(64 KiB) on the host", "ns", "create65536", nil, "(reference)", info)
end

-- One-way streams --------------------------------------------------------------------------
if wanted("oneway") then
  local n = quick and 20000 or 200000
  local big_n = quick and 2000 or 20000
  note("one-way streams")
  for _ = 1, REPS do
    add(base, "oneway-channel", first(cxx("oneway-channel", A, B, n, 64), "rate") / 1e6)
    each_variant(function(v, r) add(got[v], "h2w", first(r, "rate") / 1e6) end,
      "oneway", "h2w", A, B, n, 64, 1024, 16384, 0, 1)
    each_variant(function(v, r) add(got[v], "w2h", first(r, "rate") / 1e6) end,
      "oneway", "w2h", A, B, n, 64, 1024, 0, 0, 1)
    add(base, "calloc64k", first(cxx("calloc", 65536, big_n * 5), "ns"))
    each_variant(function(v, r) add(got[v], "big", 1e9 / first(r, "rate")) end,
      "oneway", "h2w", A, B, big_n, 65536, 16, 32, 0, 0)
  end
  row("one-way 64 B host->worker", "M msg/s", "h2w", "oneway-channel", ">= 3 M msg/s", ge(3))
  row("one-way 64 B worker->host", "M msg/s", "w2h", "oneway-channel", ">= 3 M msg/s", ge(3))
  row("64 KiB one way, end-to-end", "ns/msg", "big", "calloc64k", "<= 2x calloc+free 64 KiB",
    ratio_le(2))
end

-- Block cache ----------------------------------------------------------------------------
-- Host->worker streams of messages written whole, which the worker frees as it receives them:
-- what the cache of freed blocks is for. "mixed" cycles through sizes spread evenly on a log
-- scale from 16 B to 64 KiB. The 64 KiB and mixed streams collect at each acknowledgement.
if wanted("blocks") then
  local n = quick and 20000 or 200000
  local big_n = quick and 2000 or 20000
  local streams = {
    { "16", n, 1024, 16384, 0 }, { "64", n, 1024, 16384, 0 }, { "1024", n, 1024, 16384, 0 },
    { "65536", big_n, 16, 32, 1 }, { "mixed", big_n * 2, 64, 128, 1 },
  }
  note("block cache: host->worker streams")
  for _ = 1, REPS do
    for _, s in ipairs(streams) do
      each_variant(function(v, r) add(got[v], "blocks" .. s[1], first(r, "rate") / 1e3) end,
        "stream", A, B, s[2], s[1], s[3], s[4], s[5])
    end
  end
  for _, s in ipairs(streams) do
    local name = s[1] == "mixed" and "16 B..64 KiB mixed" or s[1] .. " B"
    row("stream " .. name .. " host->worker, written", "k msg/s", "blocks" .. s[1], nil,
      "(reference)", info)
  end
end

-- Host frame over many trains --------------------------------------------------------------
-- About 500 trains fit in an empty 32-bit process beside their 8 MiB stacks, so the largest
-- 32-bit frame has 400; a 64-bit one has thousands.
local TRAIN_COUNTS = quick and { 1, 10, 100 }
  or wide and { 1, 10, 100, 500, 1000, 5000 } or { 1, 10, 100, 400 }
local REPORTED = quick and { 100 } or wide and { 500, 1000, 5000 } or { 400 }
if wanted("sweep") then
  local rounds = quick and 10 or 40
  local most = TRAIN_COUNTS[#TRAIN_COUNTS]
  note("host frame over " .. table.concat(TRAIN_COUNTS, ", ") .. " trains")
  for _ = 1, REPS do
    add(base, "thread-rss", first(cxx("idle-rss", most), "kib"))
    for _, n in ipairs(TRAIN_COUNTS) do
      each_variant(function(v, r)
        add(got[v], "recv" .. n, first(r, "recv"))
        add(got[v], "send" .. n, first(r, "send"))
        if n == most then
          add(got[v], "rss", first(r, "rss"))
          add(got[v], "ticked", first(r, "ticked"))
          add(got[v], "ended", first(r, "ended"))
        end
      end, "sweep", A, B, n, rounds)
    end
  end
  base.recv1, base.send1 = got[1].recv1, got[1].send1
  for _, n in ipairs(REPORTED) do
    row(string.format("frame, %d trains: RecvMessage each", n), "ns/train", "recv" .. n,
      "recv1", "<= 150 ns/train (base: 1 train)", le(150))
    row(string.format("frame, %d trains: + Create(32) + Send", n), "ns/train", "send" .. n,
      "send1", "<= 1000 ns/train (base: 1 train)", le(1000))
  end
  row("resident memory per idle ticking train", "KiB", "rss", "thread-rss",
    "<= 50 KiB (base: idle thread)", le(50))
  row(string.format("%d trains: started, each ticked once", most), "s", "ticked", nil,
    "(reference)", info)
  row(string.format("%d trains: all threads ended after Deinit", most), "s", "ended", nil,
    "(reference)", info)
end

-- InitializeTrain --------------------------------------------------------------------------
-- Against pthread_create of a detached thread with the worker's stack size that only waits: the
-- creation alone, as InitializeTrain makes it. In both, every thread made lives to the end, so
-- that each creation maps a fresh stack.
if wanted("init") then
  local n = quick and 20 or 200
  note("InitializeTrain")
  for _ = 1, REPS do
    local b = cxx("pthread", A, n).us or {}
    add(base, "init50", median(b))
    add(base, "init99", quantile(b, 0.99))
    each_variant(function(v, r)
      add(got[v], "init50", median(r.us or {}))
      add(got[v], "init99", quantile(r.us or {}, 0.99))
    end, "init", A, B, n, 0.002)
  end
  row("InitializeTrain, host thread, median", "us", "init50", "init50",
    "<= 1.2x pthread_create", ratio_le(1.2))
  row("InitializeTrain, host thread, p99", "us", "init99", "init99",
    "(base: pthread_create p99)", info)
end

-- The registry's lock ---------------------------------------------------------------------
-- A probe thread watches the lock's word while the host's thread starts a train with an 8 MiB
-- source and stops one with 100,000 messages of 200 bytes waiting for the host: the longest span
-- in which it found the lock held is the longest hold, to within the longest gap between its
-- samples (beside it: the probe's own loss of its CPU); the calls' rows show their own times.
if wanted("registry") then
  local n = quick and 10000 or 100000
  note("the registry's lock")
  for _ = 1, REPS do
    local r = cxx("registry-hold", A, B, n)
    for _, key in ipairs({ "init_hold", "init_call", "deinit_running_hold", "deinit_running_call",
      "deinit_ended_hold", "deinit_ended_call", "probe_gap" }) do
      add(base, key, first(r, key))
    end
  end
  for _, key in ipairs({ "init_hold", "init_call", "deinit_running_hold", "deinit_running_call",
    "deinit_ended_hold", "deinit_ended_call" }) do
    got[1][key] = base[key]
  end
  local waiting = string.format("%dk waiting", math.floor(n / 1000))
  row("registry lock held: Init, 8 MiB source", "us", "init_hold", "probe_gap",
    "<= 20 us (base: probe's gap)", le(20))
  row("  Init, 8 MiB source, the call", "us", "init_call", nil, "(reference)", info)
  row("registry lock held: Deinit, " .. waiting, "us", "deinit_running_hold", "probe_gap",
    "<= 20 us (base: probe's gap)", le(20))
  row("  Deinit, " .. waiting .. ", the call", "us", "deinit_running_call", nil,
    "<= 1000 us", le(1000))
  row("registry lock held: Deinit, " .. waiting .. ", worker ended", "us", "deinit_ended_hold",
    "probe_gap", "<= 20 us (base: probe's gap)", le(20))
  row("  Deinit, " .. waiting .. ", worker ended, the call", "us", "deinit_ended_call", nil,
    "<= 1000 us", le(1000))
end

-- Scaling ----------------------------------------------------------------------------------
if wanted("scale") then
  local counts, cores = { 1 }, #allowed
  local n = 2
  while n <= cores and (not quick or n <= 2) do
    counts[#counts + 1] = n
    n = n * 2
  end
  if not quick and counts[#counts] ~= cores then counts[#counts + 1] = cores end
  local seconds = quick and 0.3 or 1
  note("scaling over " .. table.concat(counts, ", ") .. " trains")
  for _ = 1, REPS do
    for _, k in ipairs(counts) do
      add(base, "spin" .. k, first(cxx("spin", k, seconds), "rate"))
      each_variant(function(v, r) add(got[v], "scale" .. k, first(r, "rate")) end,
        "scale", k, seconds)
    end
  end
  for i = 2, #counts do
    local k = counts[i]
    for r = 1, REPS do
      add(base, "eff" .. k, base["spin" .. k][r] / (k * base.spin1[r]))
      for v = 1, #variants do
        add(got[v], "eff" .. k, got[v]["scale" .. k][r] / (k * got[v].scale1[r]))
      end
    end
    row(string.format("%d trains CPU-bound, work/s vs %d x 1 train", k, k), "x linear",
      "eff" .. k, "eff" .. k, ">= 0.9 (base: C++ threads)", ge(0.9))
  end
end

-- Tick lateness ----------------------------------------------------------------------------
if wanted("lateness") then
  local intervals = { { 1, quick and 20 or 200 }, { 10, quick and 5 or 50 },
    { 100, quick and 3 or 10 } }
  note("tick lateness")
  for _ = 1, (quick and 1 or 3) do
    for _, iv in ipairs(intervals) do
      local ms, count = iv[1], iv[2]
      add(base, "late" .. ms, median(cxx("nanosleep", B, ms, count).us or {}))
      each_variant(function(v, r) add(got[v], "late" .. ms, median(r.us or {})) end,
        "lateness", B, ms, count)
    end
  end
  for _, iv in ipairs(intervals) do
    row(string.format("tick lateness at %d ms", iv[1]), "us", "late" .. iv[1], "late" .. iv[1],
      "<= 1.1x nanosleep", ratio_le(1.1))
  end
end

-- Instructions per operation -----------------------------------------------------------------
-- Counted by callgrind, which the machine's load does not change: bench/icount.lua runs each
-- path as two loops of different lengths in one process, and the difference of their counts
-- divided by the difference of their lengths cancels start-up, warm-up and the marks. Each run
-- is a process of its own, several at a time (BENCH_ICOUNT_JOBS, default 4): callgrind runs a
-- process's threads one at a time, so each uses one CPU; no wall-clock section runs beside them.
local ICOUNT_PATHS = {
  -- key, bench/icount.lua arguments, row, target
  { "send", { 2000, 12000 }, "CreateMessage(64) + WriteData 64 B + Send", 2600 },
  { "create", { 2000, 12000 }, "CreateMessage(64)", 1800 },
  { "write", { 5000, 30000 }, "Seek(0) + WriteData 64 B", 800 },
  { "recv", { 20000, 120000 }, "RecvMessage, nothing waiting", 260 },
  -- Starting a train under callgrind takes a while: a quick run has fewer.
  { "frame", { 40, 200, quick and 16 or 100 },
    string.format("frame, %d trains: Recv + Create(32) + Send", quick and 16 or 100), 2500 },
  { "tick", { 0.2, 1 }, "worker tick, empty Think, no pause", 850 },
  { "drop", { 2000, 12000 }, "worker Recv of a waiting 64 B, dropped", 1700 },
}

-- The files of one callgrind run, by thread: parts[thread] lists the dumps in order, the last
-- one being what the thread did after its last mark.
local function callgrind_files(dir)
  local parts = {}
  local p = assert(io.popen("ls '" .. dir .. "'"))
  for name in p:lines() do
    local part, thread = name:match("^cg%.out%.(%d+)%-(%d+)$")
    if not part then
      thread = name:match("^cg%.out%-(%d+)$")
      part = thread and math.huge
    end
    if part then
      thread = tonumber(thread)
      parts[thread] = parts[thread] or {}
      table.insert(parts[thread], { part = tonumber(part), file = dir .. "/" .. name })
    end
  end
  p:close()
  for _, list in pairs(parts) do
    table.sort(list, function(x, y) return x.part < y.part end)
  end
  return parts
end

-- A callgrind file's total instructions and the calls it made to function `callee`.
local function callgrind_counts(file, callee)
  local total, calls, pending = 0 / 0, 0, false
  for line in io.lines(file) do
    if line:sub(1, 7) == "totals:" then
      total = tonumber(line:match("^totals:%s*(%d+)"))
    elseif callee and line:sub(1, 4) == "cfn=" then
      pending = line == "cfn=" .. callee
    elseif pending and line:sub(1, 6) == "calls=" then
      calls = calls + tonumber(line:match("^calls=(%d+)"))
      pending = false
    end
  end
  return total, calls
end

-- Instructions per operation of one run, or NaN with a note saying why not.
local function icount_result(dir, spec, args)
  local log = io.open(dir .. "/log")
  local text = log and log:read("*a") or ""
  if log then log:close() end
  if not ("\n" .. text):find("\nok 1\n", 1, true) then
    note(string.format("icount %s: the loops did not do what they say (see %s/log)", spec[1],
      dir))
    return 0 / 0
  end
  local parts = callgrind_files(dir)
  if spec[1] == "tick" then
    -- Two workers' threads whose lives differ: their totals against their ticks, one
    -- protected call of Think each.
    local t = {}
    for thread, list in pairs(parts) do
      if thread ~= 1 then
        local total, ticks = callgrind_counts(list[#list].file, "lua_pcall")
        t[#t + 1] = { total = total, ticks = ticks }
      end
    end
    if #t ~= 2 or t[1].ticks == t[2].ticks then return 0 / 0 end
    return (t[2].total - t[1].total) / (t[2].ticks - t[1].ticks)
  end
  -- The thread that ran the loops made four marks: its second and fourth parts are the loops.
  local marked
  for _, list in pairs(parts) do
    if #list == 5 then
      if marked then return 0 / 0 end
      marked = list
    end
  end
  if not marked then return 0 / 0 end
  local per = args[3] or 1  -- trains per frame
  return (callgrind_counts(marked[4].file) - callgrind_counts(marked[2].file))
    / ((args[2] - args[1]) * per)
end

if wanted("icount") then
  if os.execute("command -v valgrind >/dev/null 2>&1") ~= 0 then
    note("valgrind not found: no instruction counts")
  else
    local jobs = tonumber(os.getenv("BENCH_ICOUNT_JOBS") or "") or 4
    local icount_dir = out_dir .. "/icount"
    note(string.format("instruction counts under callgrind (%d at a time)", jobs))
    os.execute("rm -rf '" .. icount_dir .. "' && mkdir -p '" .. icount_dir .. "'")
    local runs, lines = {}, {}
    for rep = 1, REPS do
      for v, path in ipairs(variants) do
        for _, spec in ipairs(ICOUNT_PATHS) do
          local args = spec[2]
          local dir = string.format("%s/%s-%d-%s", icount_dir, spec[1], rep, labels[v])
          runs[#runs + 1] = { v = v, spec = spec, args = args, dir = dir }
          lines[#lines + 1] = string.format("mkdir -p '%s' && valgrind --tool=callgrind "
            .. "--separate-threads=yes --fair-sched=yes --compress-strings=no "
            .. "--dump-before=difftime --callgrind-out-file='%s/cg.out' '%s' --module '%s' "
            .. "'%s/icount.lua' %s %s >'%s/log' 2>&1", dir, dir, host, path, here,
            spec[1], table.concat(args, " "), dir)
        end
      end
    end
    local list = icount_dir .. "/runs"
    local f = assert(io.open(list, "w"))
    f:write(table.concat(lines, "\n"), "\n")
    f:close()
    os.execute(string.format("xargs -d '\\n' -P %d -I CMD sh -c CMD < '%s'", jobs, list))
    for _, r in ipairs(runs) do
      add(got[r.v], "icount-" .. r.spec[1], icount_result(r.dir, r.spec, r.args))
    end
    for _, spec in ipairs(ICOUNT_PATHS) do
      local target = tostring(spec[4]):reverse():gsub("(%d%d%d)(%d)", "%1,%2"):reverse()
      row(spec[3], "Ir/op", "icount-" .. spec[1], nil, "<= " .. target, le(spec[4]))
    end
  end
end

-- Report -----------------------------------------------------------------------------------
local function fmt(v)
  if v == nil then return "-" end
  if v ~= v then return "nan" end
  if math.abs(v) >= 100 then return string.format("%.0f", v) end
  if math.abs(v) >= 10 then return string.format("%.1f", v) end
  return string.format("%.3g", v)
end

local with_before = variants[2] ~= nil
local function before_columns(r)
  local columns = {}
  for v = 2, #variants do columns[v - 1] = string.format("%6s  ", fmt(r.before[v - 1])) end
  return table.concat(columns)
end
local before_heads = {}
for v = 2, #variants do before_heads[#before_heads + 1] = string.format("%6s  ", labels[v]) end
local header = string.format("%-46s %10s %-9s %8s %10s %7s  %starget", "figure", "median", "unit",
  "spread", "baseline", "ratio", table.concat(before_heads))
print(header)
print(string.rep("-", #header + 10))
for _, r in ipairs(rows) do
  print(string.format("%-46s %10s %-9s %7s%% %10s %7s  %s%s%s", r.name, fmt(r.median), r.unit,
    fmt(r.spread), fmt(r.baseline), r.ratio and fmt(r.ratio) .. "x" or "-",
    before_columns(r), r.target,
    r.met and "" or "  MISSED"))
end
print(string.format("(%d s; medians of %d runs; spread = (max - min) / median; ratio: median of each run's ratio%s)",
  os.time() - started, REPS, with_before and "; " .. table.concat(labels, ", ", 2)
    .. ": the modules of BENCH_BEFORE" or ""))

os.execute("mkdir -p " .. out_dir)
local function before_tsv(r)
  local columns = {}
  for v = 2, #variants do columns[v - 1] = fmt(r.before[v - 1]) end
  return columns
end
local tsv = assert(io.open(out_dir .. "/results.tsv", "w"))
tsv:write("figure\tunit\tmedian\tspread_pct\tbaseline\tratio\tbefore\ttarget\tmet\tsamples\t"
  .. "baseline_samples\n")
for _, r in ipairs(rows) do
  local s, b = {}, {}
  for i, v in ipairs(r.samples) do s[i] = string.format("%.6g", v) end
  for i, v in ipairs(r.base_samples) do b[i] = string.format("%.6g", v) end
  local name = r.name:gsub("^%s+", "")
  tsv:write(table.concat({ name, r.unit, fmt(r.median), fmt(r.spread), fmt(r.baseline),
    fmt(r.ratio), table.concat(before_tsv(r), ","), r.target, tostring(r.met),
    table.concat(s, ","), table.concat(b, ",") }, "\t"), "\n")
end
tsv:close()

-- Pictures: cost against message size, host frame cost against the number of trains.
local now = got[1]
local plots = {}
if now.rt16 then
  local dat = assert(io.open(out_dir .. "/size.dat", "w"))
  dat:write("# bytes\tround_trip_ns\tcreate_ns\n")
  for _, size in ipairs(SIZES) do
    dat:write(string.format("%d\t%.1f\t%.1f\n", size, median(now["rt" .. size]),
      median(now["create" .. size])))
  end
  dat:close()
  plots[#plots + 1] = string.format([[
set output '%s/size.png'
set title 'Cost against message size (%s release build)'
set logscale x 2
set logscale y
set xlabel 'message size, bytes'
set ylabel 'ns per message'
plot '%s/size.dat' using 1:2 with linespoints title 'send + receive (host round trip)', \
     '' using 1:3 with linespoints title 'CreateMessage on the host, collection included'
]], out_dir, word, out_dir)
end
if now.recv1 then
  local dat = assert(io.open(out_dir .. "/trains.dat", "w"))
  dat:write("# trains\trecv_ns_per_train\trecv_create_send_ns_per_train\n")
  for _, n in ipairs(TRAIN_COUNTS) do
    dat:write(string.format("%d\t%.1f\t%.1f\n", n, median(now["recv" .. n]),
      median(now["send" .. n])))
  end
  dat:close()
  plots[#plots + 1] = string.format([[
set output '%s/trains.png'
set title 'Host frame cost against the number of trains (%s release build)'
set logscale x 10
unset logscale y
set yrange [0:*]
set xlabel 'trains'
set ylabel 'ns per train'
plot '%s/trains.dat' using 1:2 with linespoints title 'RecvMessage, nothing waiting', \
     '' using 1:3 with linespoints title 'RecvMessage + CreateMessage(32) + SendMessage'
]], out_dir, word, out_dir)
end
if #plots > 0 then
  local gp = assert(io.open(out_dir .. "/plot.gp", "w"))
  gp:write("set terminal pngcairo size 800,500 noenhanced\nset grid\nset key top left\n")
  gp:write(table.concat(plots))
  gp:close()
  if os.execute("command -v gnuplot >/dev/null 2>&1") == 0 then
    os.execute("gnuplot " .. out_dir .. "/plot.gp")
    note("results in " .. out_dir .. "/results.tsv, pictures in " .. out_dir .. "/*.png")
  else
    note("gnuplot not found: no pictures; results in " .. out_dir .. "/results.tsv")
  end
end
