-- The benchmark suite: runs every figure with its baseline in the same run, several times,
-- alternating the two, and prints one table. Run by the stand-in host of the release build:
--   drezinator-host bench/run.lua BUILD_DIR [quick]
-- Writes BUILD_DIR/../bench/results.tsv and, with gnuplot, size.png and trains.png beside it.
-- BENCH_CPUS="a,b" picks the host's and the worker's CPU (default: the last two allowed).
-- Asserts nothing: a figure that misses its target is printed as such.
local build = assert(..., "usage: bench/run.lua BUILD_DIR [quick]")
local quick = select(2, ...) == "quick"
local here = arg[0]:match("^(.*)/[^/]*$") or "."
local out_dir = build .. "/../bench"
local host = build .. "/drezinator-host"
local native = build .. "/drezinator-bench"
local module = build .. "/drezinator.so"

local REPS = quick and 2 or 5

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

local function lua(figure, ...)
  local parts = { host, "--module", module, here .. "/driver.lua", figure }
  for _, v in ipairs({ ... }) do parts[#parts + 1] = tostring(v) end
  return run(table.concat(parts, " "))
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

-- rows: figure, unit, samples of the figure, samples of the baseline, target text, met(m, ratio)
local rows = {}
local function row(name, unit, values, base, target, met, ratio_of)
  local m = median(values)
  local b = base and median(base) or nil
  local s = sorted(values)
  local spread = #s > 0 and (s[#s] - s[1]) / math.abs(m) * 100 or 0 / 0
  local ratio = b and m / b or nil
  if ratio_of then ratio = ratio_of end
  rows[#rows + 1] = {
    name = name, unit = unit, median = m, spread = spread, baseline = b, ratio = ratio,
    target = target, met = met(m, ratio), samples = values, base_samples = base or {},
  }
end
local function le(x) return function(m) return m <= x end end
local function ge(x) return function(m) return m >= x end end
local function ratio_le(x) return function(_, r) return r <= x end end

local started = os.time()
local function note(text) io.stderr:write(string.format("[%3ds] %s\n", os.time() - started, text)) end
note(string.format("host CPU %d, worker CPU %d, %d repetitions%s", A, B, REPS,
  quick and " (quick)" or ""))

-- Round trip and the size sweep ------------------------------------------------------------
local SIZES = { 16, 64, 256, 1024, 4096, 16384, 65536, 262144, 1048576 }
local RT_N = quick and 2000 or 20000
local rt = { queue = {}, channel = {}, bysize = {}, create = {} }
for _, size in ipairs(SIZES) do rt.bysize[size], rt.create[size] = {}, {} end
note("round trip")
for _ = 1, REPS do
  table.insert(rt.queue, first(cxx("rt-queue", A, B, RT_N), "ns"))
  local r = lua("roundtrip", A, B, RT_N, unpack(SIZES))
  for _, size in ipairs(SIZES) do table.insert(rt.bysize[size], first(r, "size" .. size)) end
  table.insert(rt.channel, first(cxx("rt-channel", A, B, RT_N, 16), "ns"))
  local c = lua("create", quick and 5000 or 50000, unpack(SIZES))
  for _, size in ipairs(SIZES) do table.insert(rt.create[size], first(c, "size" .. size)) end
end
row("round trip 16 B, host busy-polls", "ns", rt.bysize[16], rt.queue,
  "<= 2.5x bare queue", ratio_le(2.5))
row("  MessageChannel round trip 16 B, C++", "ns", rt.channel, rt.queue, "(reference)",
  function() return true end)
local big_vs_small = {}
for i = 1, REPS do big_vs_small[i] = rt.bysize[1048576][i] / rt.bysize[16][i] end
row("send + receive 1 MiB vs 16 B", "x", big_vs_small, nil, "<= 1.2x", le(1.2))
row("CreateMessage(16) on the host", "ns", rt.create[16], nil, "(bounds the 64 B rate)",
  function() return true end)

-- One-way streams --------------------------------------------------------------------------
local OW_N = quick and 20000 or 200000
local ow = { h2w = {}, w2h = {}, channel = {}, big = {}, calloc = {} }
local BIG_N = quick and 2000 or 20000
note("one-way streams")
for _ = 1, REPS do
  table.insert(ow.channel, first(cxx("oneway-channel", A, B, OW_N, 64), "rate"))
  table.insert(ow.h2w, first(lua("oneway", "h2w", A, B, OW_N, 64, 1024, 16384, 0), "rate"))
  table.insert(ow.w2h, first(lua("oneway", "w2h", A, B, OW_N, 64, 1024, 0, 0), "rate"))
  table.insert(ow.calloc, first(cxx("calloc", 65536, BIG_N * 5), "ns"))
  table.insert(ow.big, 1e9 / first(lua("oneway", "h2w", A, B, BIG_N, 65536, 256, 512, 1), "rate"))
end
local function per_second_m(list)
  local copy = {}
  for i, v in ipairs(list) do copy[i] = v / 1e6 end
  return copy
end
row("one-way 64 B host->worker", "M msg/s", per_second_m(ow.h2w), per_second_m(ow.channel),
  ">= 2 M msg/s", ge(2))
row("one-way 64 B worker->host", "M msg/s", per_second_m(ow.w2h), per_second_m(ow.channel),
  ">= 2 M msg/s", ge(2))
row("64 KiB one way, end-to-end", "ns/msg", ow.big, ow.calloc, "<= 2x calloc+free 64 KiB",
  ratio_le(2))

-- Host frame over many trains --------------------------------------------------------------
local TRAIN_COUNTS = quick and { 1, 10, 100 } or { 1, 10, 100, 1000 }
local ROUNDS = quick and 10 or 40
local sw = { recv = {}, send = {}, rss = {}, thread_rss = {} }
for _, n in ipairs(TRAIN_COUNTS) do sw.recv[n], sw.send[n] = {}, {} end
local MOST = TRAIN_COUNTS[#TRAIN_COUNTS]
note("host frame over " .. table.concat(TRAIN_COUNTS, ", ") .. " trains")
for _ = 1, REPS do
  table.insert(sw.thread_rss, first(cxx("idle-rss", MOST), "kib"))
  for _, n in ipairs(TRAIN_COUNTS) do
    local r = lua("sweep", A, B, n, ROUNDS)
    table.insert(sw.recv[n], first(r, "recv"))
    table.insert(sw.send[n], first(r, "send"))
    if n == MOST then table.insert(sw.rss, first(r, "rss")) end
  end
end
row(string.format("frame, %d trains: RecvMessage each", MOST), "ns/train", sw.recv[MOST],
  sw.recv[1], "<= 150 ns/train (base: 1 train)", le(150))
row(string.format("frame, %d trains: + Create(32) + Send", MOST), "ns/train", sw.send[MOST],
  sw.send[1], "<= 1000 ns/train (base: 1 train)", le(1000))
row("resident memory per idle ticking train", "KiB", sw.rss, sw.thread_rss,
  "<= 50 KiB (base: idle thread)", le(50))

-- InitializeTrain --------------------------------------------------------------------------
local INIT_N = quick and 20 or 200
local init = { p50 = {}, p99 = {}, base50 = {}, base99 = {} }
note("InitializeTrain")
for _ = 1, REPS do
  local b = cxx("pthread", A, INIT_N).us or {}
  table.insert(init.base50, median(b))
  table.insert(init.base99, quantile(b, 0.99))
  local l = lua("init", A, B, INIT_N, 0.002).us or {}
  table.insert(init.p50, median(l))
  table.insert(init.p99, quantile(l, 0.99))
end
row("InitializeTrain, host thread, median", "us", init.p50, init.base50,
  "(base: pthread_create)", function() return true end)
row("InitializeTrain, host thread, p99", "us", init.p99, init.base99,
  "<= 100 us (base: pthread_create)", le(100))

-- Scaling ----------------------------------------------------------------------------------
local SCALE_N = { 1 }
local cores = #allowed
do
  local n = 2
  while n <= cores and (not quick or n <= 2) do
    SCALE_N[#SCALE_N + 1] = n
    n = n * 2
  end
  if not quick and SCALE_N[#SCALE_N] ~= cores then SCALE_N[#SCALE_N + 1] = cores end
end
local SCALE_S = quick and 0.3 or 1
local sc = { lua = {}, cxx = {} }
for _, n in ipairs(SCALE_N) do sc.lua[n], sc.cxx[n] = {}, {} end
note("scaling over " .. table.concat(SCALE_N, ", ") .. " trains")
for _ = 1, REPS do
  for _, n in ipairs(SCALE_N) do
    table.insert(sc.cxx[n], first(cxx("spin", n, SCALE_S), "rate"))
    table.insert(sc.lua[n], first(lua("scale", n, SCALE_S), "rate"))
  end
end
for i = 2, #SCALE_N do
  local n = SCALE_N[i]
  local eff, base = {}, {}
  for r = 1, REPS do
    eff[r] = sc.lua[n][r] / (n * sc.lua[1][r])
    base[r] = sc.cxx[n][r] / (n * sc.cxx[1][r])
  end
  row(string.format("%d trains CPU-bound, work/s vs %d x 1 train", n, n), "x linear", eff, base,
    ">= 0.9 (base: C++ threads)", ge(0.9))
end

-- Tick lateness ----------------------------------------------------------------------------
local INTERVALS = { { 1, quick and 20 or 200 }, { 10, quick and 5 or 50 }, { 100, quick and 3 or 10 } }
local late = {}
for _, iv in ipairs(INTERVALS) do late[iv[1]] = { lua = {}, base = {} } end
note("tick lateness")
for _ = 1, (quick and 1 or 3) do
  for _, iv in ipairs(INTERVALS) do
    local ms, count = iv[1], iv[2]
    table.insert(late[ms].base, median(cxx("nanosleep", B, ms, count).us or {}))
    table.insert(late[ms].lua, median(lua("lateness", B, ms, count).us or {}))
  end
end
for _, iv in ipairs(INTERVALS) do
  local ms = iv[1]
  row(string.format("tick lateness at %d ms", ms), "us", late[ms].lua, late[ms].base,
    "<= 1.1x nanosleep", ratio_le(1.1))
end

-- Report -----------------------------------------------------------------------------------
local function fmt(v)
  if v == nil then return "-" end
  if v ~= v then return "nan" end
  if math.abs(v) >= 100 then return string.format("%.0f", v) end
  if math.abs(v) >= 10 then return string.format("%.1f", v) end
  return string.format("%.3g", v)
end

local header = string.format("%-46s %10s %-9s %8s %10s %7s  %s", "figure", "median", "unit",
  "spread", "baseline", "ratio", "target")
print(header)
print(string.rep("-", #header + 10))
for _, r in ipairs(rows) do
  print(string.format("%-46s %10s %-9s %7s%% %10s %7s  %s%s", r.name, fmt(r.median), r.unit,
    fmt(r.spread), fmt(r.baseline), r.ratio and fmt(r.ratio) .. "x" or "-", r.target,
    r.met and "" or "  MISSED"))
end
print(string.format("(%d s; medians of %d runs; spread = (max - min) / median)",
  os.time() - started, REPS))

os.execute("mkdir -p " .. out_dir)
local tsv = assert(io.open(out_dir .. "/results.tsv", "w"))
tsv:write("figure\tunit\tmedian\tspread_pct\tbaseline\tratio\ttarget\tmet\tsamples\tbaseline_samples\n")
for _, r in ipairs(rows) do
  local s, b = {}, {}
  for i, v in ipairs(r.samples) do s[i] = string.format("%.6g", v) end
  for i, v in ipairs(r.base_samples) do b[i] = string.format("%.6g", v) end
  tsv:write(table.concat({ r.name:gsub("^%s+", ""), r.unit, fmt(r.median), fmt(r.spread),
    fmt(r.baseline), fmt(r.ratio), r.target, tostring(r.met), table.concat(s, ","),
    table.concat(b, ",") }, "\t"), "\n")
end
tsv:close()

local dat = assert(io.open(out_dir .. "/size.dat", "w"))
dat:write("# bytes\tround_trip_ns\tcreate_ns\n")
for _, size in ipairs(SIZES) do
  dat:write(string.format("%d\t%.1f\t%.1f\n", size, median(rt.bysize[size]), median(rt.create[size])))
end
dat:close()
dat = assert(io.open(out_dir .. "/trains.dat", "w"))
dat:write("# trains\trecv_ns_per_train\trecv_create_send_ns_per_train\n")
for _, n in ipairs(TRAIN_COUNTS) do
  dat:write(string.format("%d\t%.1f\t%.1f\n", n, median(sw.recv[n]), median(sw.send[n])))
end
dat:close()

local plot = string.format([[
set terminal pngcairo size 800,500 noenhanced
set logscale x 2
set grid
set key top left
set output '%s/size.png'
set title 'Cost against message size (32-bit release build)'
set xlabel 'message size, bytes'
set ylabel 'ns per message'
set logscale y
plot '%s/size.dat' using 1:2 with linespoints title 'send + receive (host round trip)', \
     '' using 1:3 with linespoints title 'CreateMessage on the host'
set output '%s/trains.png'
set title 'Host frame cost against number of trains'
set logscale x 10
unset logscale y
set xlabel 'trains'
set ylabel 'ns per train'
plot '%s/trains.dat' using 1:2 with linespoints title 'RecvMessage, nothing waiting', \
     '' using 1:3 with linespoints title 'RecvMessage + CreateMessage(32) + SendMessage'
]], out_dir, out_dir, out_dir, out_dir)
local gp = io.open(out_dir .. "/plot.gp", "w")
gp:write(plot)
gp:close()
if os.execute("command -v gnuplot >/dev/null 2>&1") == 0 then
  os.execute("gnuplot " .. out_dir .. "/plot.gp")
  note("results in " .. out_dir .. "/results.tsv, pictures size.png and trains.png")
else
  note("gnuplot not found: no pictures; results in " .. out_dir .. "/results.tsv")
end
