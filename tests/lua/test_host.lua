-- Tests of drezinator-host itself: the table Host, and, through child hosts run on small
-- scripts in temporary files, argument passing, the frame loop, signals, error reports and
-- exit statuses.
local T = require "testlib"

local script_args = { n = select("#", ...), ... }

local host, module_path = T.host_program()
local quote = T.quote

local function read_file(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("*a")
  f:close()
  return text
end

local function write_file(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

-- Exit code of os.execute, in the Lua 5.1 form (a wait status) or the 5.2 form.
local function exit_code(a, b, c)
  if type(a) == "number" then
    if a % 256 == 0 then return a / 256 end
    return 128 + a % 128
  end
  if b == "exit" then return c end
  return 128 + (c or 0)
end

-- Runs a child host: options, then a script with `source` (or none if source is false), then
-- the script's arguments, after the shell commands of `prefix`, if any. Returns exit code,
-- stdout, stderr and the script's path.
local function run_host(options, source, args, prefix)
  local words = { quote(host) }
  if module_path then
    words[#words + 1] = "--module"
    words[#words + 1] = quote(module_path)
  end
  for _, option in ipairs(options) do words[#words + 1] = quote(option) end
  local base = os.tmpname()
  local script, out, err = base .. ".lua", base .. ".out", base .. ".err"
  if source then
    write_file(script, source)
    words[#words + 1] = quote(script)
  end
  for _, a in ipairs(args or {}) do words[#words + 1] = quote(a) end
  local command = (prefix or "") .. table.concat(words, " ")
    .. " >" .. quote(out) .. " 2>" .. quote(err)
  local code = exit_code(os.execute(command))
  local stdout, stderr = read_file(out), read_file(err)
  for _, path in ipairs({ base, script, out, err }) do os.remove(path) end
  return code, stdout, stderr, script
end

local function check_run(what, expected_code, code, stdout, stderr)
  if code ~= expected_code then
    error(string.format("%s: exit code %s, expected %d\nstdout: %s\nstderr: %s", what,
      tostring(code), expected_code, stdout, stderr), 2)
  end
end

-- The checks of testlib fail when they should, naming the line of the failed check.
do
  local here = "^[^:]*test_host%.lua:%d+: "
  local cases = {
    { function() T.check(false, "not so") end, "not so" },
    { function() T.check(nil) end, "check failed" },
    { function() T.eq(1.5, 2, "number") end, "number: expected 2, got 1.5" },
    { function() T.eq(0.1 + 0.2, 0.3) end,
      "expected 0.29999999999999999, got 0.30000000000000004" },
    { function() T.eq("a\0", "a", "text") end, 'text: expected "a", got "a\\0"' },
    { function() T.checkerror("x", function() end) end,
      'expected an error matching "x", got none' },
    { function() T.checkerror("^x", error, "yx") end, 'error "yx" does not match "^x"' },
    { function() T.wait_until(function() return false end, "nothing", 0.02) end,
      "timed out waiting for nothing" },
  }
  for _, case in ipairs(cases) do
    local ok, err = pcall(case[1])
    T.eq(ok, false, "a failing check passed: " .. case[2])
    T.check(err:find(here) and err:find(case[2], 1, true), "message " .. err)
  end
  T.eq(T.checkerror("b+", error, "abbc"), "abbc", "checkerror's result")
  local polls = 0
  local function third_poll()
    polls = polls + 1
    return polls == 3 and "third"
  end
  T.eq(T.wait_until(third_poll, "the third poll"), "third", "wait_until's result")
  T.eq(T.hex("\1\255\0 "), "01 ff 00 20", "hex")
  T.eq(T.hex(""), "", "hex of nothing")
  local first, second = T.unique_id(), T.unique_id()
  T.check(first ~= second, "unique_id repeated itself")
  for _, id in ipairs({ first, second }) do
    T.check(id == math.floor(id) and id > 0 and id < 2 ^ 31, "train id " .. id)
  end
end

-- Arguments: in this run as given, and in a child with arguments that look like options.
do
  T.eq(script_args.n, #arg, "count of script arguments")
  for i = 1, script_args.n do T.eq(script_args[i], arg[i], "script argument " .. i) end
  local dir = arg[0]:match("^(.*)/") or "."
  T.eq(package.path:find(dir .. "/?.lua;", 1, true), 1, "script directory first on package.path")

  local args = { "one", "two words", "", "--fps", "-", "it's" }
  local code, stdout, stderr, script = run_host({}, [[
    local lines = { select("#", ...) }
    for i = 0, #arg do lines[#lines + 1] = arg[i] end
    for i = 1, select("#", ...) do lines[#lines + 1] = (select(i, ...)) end
    io.write(table.concat(lines, "\n"))
  ]], args)
  check_run("arguments", 0, code, stdout, stderr)
  local expected = { #args, script }
  for _ = 1, 2 do -- arg[1..n], then ...
    for _, a in ipairs(args) do expected[#expected + 1] = a end
  end
  T.eq(stdout, table.concat(expected, "\n"), "arguments as the child saw them")
end

-- Host.Time never goes back, and Host.Sleep sleeps at least as long as asked.
do
  local last = Host.Time()
  for _ = 1, 1000 do
    local now = Host.Time()
    T.check(now >= last, "Host.Time went back")
    last = now
  end
  for _, seconds in ipairs({ 0.001, 0.02 }) do
    local before = Host.Time()
    Host.Sleep(seconds)
    local slept = Host.Time() - before
    T.check(slept >= seconds - 1e-6,
      string.format("Host.Sleep(%g) returned after %g", seconds, slept))
  end
end

-- Argument errors of the Host functions.
do
  local cases = {
    { Host.Sleep, {}, "number expected" },
    { Host.Sleep, { "soon" }, "number expected" },
    { Host.Sleep, { 0 / 0 }, "out of range" },
    { Host.Sleep, { math.huge }, "out of range" },
    { Host.FailAllocations, { "many" }, "number expected" },
    { Host.FailAllocations, { -1 }, "negative" },
    { Host.LimitAddressSpace, { "big" }, "number expected" },
    { Host.LimitAddressSpace, { -1 }, "out of range" },
  }
  for _, case in ipairs(cases) do
    T.checkerror("bad argument #1 .*" .. case[3], case[1], unpack(case[2]))
  end
end

-- Host.FailAllocations(n) lets exactly n growing requests through, then fails each one until
-- it is called without a count.
do
  local function new_table() return {} end
  local function count_successes(n)
    local keep = {}
    for i = 1, n + 5 do keep[i] = false end -- no growth of keep while failing
    local count = 0
    Host.FailAllocations(n)
    for i = 1, n + 5 do
      local ok, t = pcall(new_table)
      if not ok then break end
      keep[i] = t
      count = count + 1
    end
    local ok, err = pcall(new_table)
    Host.FailAllocations()
    return count, ok, err
  end
  if jit then jit.off(count_successes, true) end -- trace recording would allocate as well

  -- Growing a block is refused like making one: the array part of `grown` is a block of its own.
  local grown = {}
  for i = 1, 4 do grown[i] = i end
  local function grow()
    for i = 5, 1000 do grown[i] = i end
  end
  Host.FailAllocations(0)
  local grew, err = pcall(grow)
  Host.FailAllocations()
  T.eq(grew, false, "growing a table while allocations fail")
  T.check(tostring(err):find("not enough memory", 1, true), "error " .. tostring(err))
  grow()

  for _, n in ipairs({ 0, 1, 7, 40 }) do
    local count, ok, err = count_successes(n)
    T.eq(count, n, "tables made with FailAllocations(" .. n .. ")")
    T.eq(ok, false, "allocation after the budget is spent")
    T.check(tostring(err):find("not enough memory", 1, true), "error " .. tostring(err))
    local many = {}
    for i = 1, 10000 do many[i] = { i } end
    T.eq(#many, 10000, "tables made after FailAllocations()")
  end
end

-- Host.LimitAddressSpace sets and restores the soft limit and really limits allocations.
-- Sanitizers reserve vast address ranges, so this runs only without them.
if Host.Sanitizer == nil then
  local function limits()
    for line in io.lines("/proc/self/limits") do
      local soft, hard = line:match("^Max address space%s+(%S+)%s+(%S+)")
      if soft then return soft, hard end
    end
    error("no address space line in /proc/self/limits")
  end
  local start_soft, hard = limits()
  local big = 64 * 1024 * 1024
  local limit = T.address_space_in_use() + big / 4
  local ok, message = Host.LimitAddressSpace(limit)
  T.eq(ok, true, "LimitAddressSpace: " .. tostring(message))
  T.eq(tonumber((limits())), limit, "soft limit while limited")
  local made, err = pcall(string.rep, "x", big)
  T.eq(Host.LimitAddressSpace(), true, "restoring the limit")
  T.eq(made, false, "allocation beyond the limit")
  T.check(tostring(err):find("not enough memory", 1, true), "error " .. tostring(err))
  T.eq((limits()), start_soft, "soft limit after restoring")
  T.eq(#string.rep("x", big), big, "allocation after restoring")

  -- The limit restored is the one the host started with, not the hard one.
  local start_kb = 3 * 1024 * 1024
  local code, stdout, stderr = run_host({}, [[
    local function soft()
      for line in io.lines("/proc/self/limits") do
        local limit = line:match("^Max address space%s+(%S+)")
        if limit then return limit end
      end
    end
    local start = soft()
    assert(Host.LimitAddressSpace(tonumber(start) - 4096 * 1024))
    assert(soft() ~= start, "the limit did not change")
    assert(Host.LimitAddressSpace())
    io.write(start, " ", soft())
  ]], nil, "ulimit -S -v " .. start_kb .. "; ")
  check_run("restoring the start limit", 0, code, stdout, stderr)
  T.eq(stdout, (start_kb * 1024) .. " " .. (start_kb * 1024), "start limit, then restored limit")

  if hard ~= "unlimited" then
    local refused, text = Host.LimitAddressSpace(tonumber(hard) + 4096)
    T.eq(refused, false, "a soft limit above the hard one")
    T.eq(type(text), "string", "error text")
  end
end

-- Compile-time facts agree with the Lua library actually loaded.
do
  if jit then
    local arch = ({ x86 = "i686", x64 = "x86_64" })[jit.arch]
    T.eq(Host.Arch, arch, "Host.Arch for jit.arch " .. jit.arch)
  end
  local sanitizer = Host.Sanitizer
  T.check(sanitizer == nil or sanitizer == "address" or sanitizer == "thread",
    "Host.Sanitizer " .. tostring(sanitizer))
  if Drezinator ~= nil then T.eq(type(Drezinator), "table", "the module table") end
end

-- The frame loop: n counts from 1, now is a reading of Host.Time taken for the call, frames
-- keep to their deadlines, a late frame is not made up by a burst, and only false ends it.
-- Only lower bounds, each with a full period of slack: the host's reading of a deadline and the
-- `now` it passes are taken apart, and a loaded machine may run anything late, never early.
do
  local code, stdout, stderr = run_host({ "--fps", "100" }, [[
    local period, late, slack = 0.01, 4, 0.01
    local after_late
    local results = { [0] = true, [1] = nil, [2] = 0 }
    local stopped, first, previous = false, nil, nil
    local function fail(n, what) error(string.format("frame %d: %s", n, what)) end
    function Frame(n, now)
      if stopped then fail(n, "called after Frame returned false") end
      if n ~= (previous and previous.n or 0) + 1 then fail(n, "frame numbers skip") end
      if type(now) ~= "number" or now > Host.Time() then fail(n, "now is not a clock reading") end
      first = first or now
      if now - first < (n - 1) * period - slack then fail(n, "came before its deadline") end
      if previous and now < previous.now then fail(n, "now went back") end
      -- A burst would make up the nine missed frames at once; paced frames take a period each.
      if n == late + 1 then after_late = now end
      if n == late + 4 and now - after_late < 3 * period - slack then
        fail(n, "frames made up for the late one")
      end
      previous = { n = n, now = now }
      if n == late then Host.Sleep(10 * period) end
      if n == 12 then
        stopped = true
        io.write("stopped at ", n)
        return false
      end
      return results[n % 3]
    end
  ]])
  check_run("frame loop", 0, code, stdout, stderr)
  T.eq(stdout, "stopped at 12", "frame loop output")
end

-- --duration ends the frame loop; with 0 it calls Frame not at all.
do
  local frames = [[
    function Frame(n)
      if n > 6000 then error("--duration did not end the frame loop") end
      io.write(n, " ")
    end
  ]]
  for _, case in ipairs({ { "0.2", "^1 [%d ]*$" }, { "0", "^$" } }) do
    local code, stdout, stderr = run_host({ "--fps", "100", "--duration", case[1] }, frames)
    check_run("--duration " .. case[1], 0, code, stdout, stderr)
    T.check(stdout:find(case[2]), "--duration " .. case[1] .. " frames: " .. stdout)
  end
end

-- SIGINT and SIGTERM end the frame loop, and the host exits normally; a second signal ends
-- the host at once. (io.popen, since os.execute makes its caller ignore SIGINT meanwhile.)
local signal_cases = {
  { "INT", 1, 0 }, { "TERM", 1, 0 }, { "INT", 2, 128 + 2 }, { "TERM", 2, 128 + 15 },
}
for _, case in ipairs(signal_cases) do
  local signal, times, expected_code = case[1], case[2], case[3]
  local what = times .. " SIG" .. signal
  local code, stdout, stderr = run_host({ "--fps", "100" }, string.format([[
    function Frame(n)
      if n > 300 then error("%s did not end the frame loop") end
      io.write(n, " ")
      io.flush()
      if n == 3 then
        for _ = 1, %d do assert(io.popen("kill -%s $PPID")):close() end
      end
    end
  ]], what, times, signal))
  check_run(what, expected_code, code, stdout, stderr)
  T.check(stdout:find("^1 2 3 "), "frames before " .. what .. ": " .. stdout)
end

-- Host.Sleep goes on sleeping when a signal interrupts it. A signal that comes late proves
-- nothing but cannot fail the test: the frame loop then ends at a later frame.
do
  local code, stdout, stderr = run_host({}, [[
    function Frame(n)
      if n > 3000 then error("SIGTERM did not come") end
      if n > 1 then return end
      os.execute("(sleep 0.05; kill -TERM $PPID) &")
      local start = Host.Time()
      Host.Sleep(1)
      io.write(Host.Time() - start >= 1 and "slept" or "woken early")
    end
  ]])
  check_run("Host.Sleep and a signal", 0, code, stdout, stderr)
  T.eq(stdout, "slept", "Host.Sleep interrupted by a signal")
end

-- Failures of scripts: exit code 1, "drezinator-host: " and the message on stderr, with a
-- traceback where the error was raised by code, and no frames after a failed script.
do
  local cases = {
    { "error", 'function Frame() io.write("frame") return false end error("boom in script")',
      { "^drezinator%-host: ", "boom in script", "stack traceback:\n", ":1: in main chunk" } },
    { "syntax error", "local = 1", { "^drezinator%-host: ", "near '='" } },
    { "error object", 'error(setmetatable({}, { __tostring = function() return "shown" end }))',
      { "^drezinator%-host: shown", "stack traceback:\n", ":1: in main chunk" } },
    { "error in Frame", 'function Frame(n) if n == 2 then error("boom in frame") end end',
      { "^drezinator%-host: ", "boom in frame", "stack traceback:\n", "in function <[^>]*:1>" } },
    { "memory error", "Host.FailAllocations(0) local t = {}",
      { "^drezinator%-host: not enough memory\n$" } },
  }
  for _, case in ipairs(cases) do
    local code, stdout, stderr = run_host({}, case[2])
    check_run(case[1], 1, code, stdout, stderr)
    T.eq(stdout, "", case[1] .. ": output")
    for _, pattern in ipairs(case[3]) do
      T.check(stderr:find(pattern),
        case[1] .. ": stderr does not match " .. pattern .. ":\n" .. stderr)
    end
  end
  local code, stdout, stderr = run_host({}, "Host.FailAllocations(0)")
  check_run("ending while allocations fail", 0, code, stdout, stderr)
end

-- Bad usage and a module that cannot be loaded: exit code 2, a message, and no script run.
do
  local ran = 'io.write("script ran")'
  local host_dir = host:match("^(.*)/") or "."
  local cases = {
    { "no script", {}, false },
    { "unknown option", { "--bogus" }, ran },
    { "missing value", { "--fps" }, false },
    { "fps 0", { "--fps", "0" }, ran },
    { "fps not a number", { "--fps", "fast" }, ran },
    { "negative duration", { "--duration", "-1" }, ran },
    { "no module file", { "--module", "./no such module.so" }, ran },
  }
  local no_entry_points = host_dir .. "/lua_shared_srv.so"
  if io.open(no_entry_points) then
    cases[#cases + 1] = { "no entry points", { "--module", no_entry_points }, ran }
  end
  for _, case in ipairs(cases) do
    local code, stdout, stderr = run_host(case[2], case[3])
    check_run(case[1], 2, code, stdout, stderr)
    T.eq(stdout, "", case[1] .. ": output")
    T.check(stderr:find("^drezinator%-host: "), case[1] .. ": stderr " .. stderr)
  end
end

-- --help succeeds and documents every option, the frame function, exit statuses and every
-- field of Host.
do
  local code, stdout, stderr = run_host({ "--help" }, false)
  check_run("--help", 0, code, stdout, stderr)
  local names = { "--module", "--fps", "--duration", "--gc-always", "--help", "Frame(n, now)",
    "Exit status" }
  for name in pairs(Host) do names[#names + 1] = "Host." .. name end
  for _, name in ipairs(names) do
    T.check(stdout:find(name, 1, true), "--help does not mention " .. name)
  end
end

T.done()
