-- Helpers of the behaviour tests, which drezinator-host runs as plain scripts: a failed check
-- raises an error that names the test's own line, so the host exits with status 1.
local T = {}

-- Strings quoted, fractional numbers with every digit, so that near misses show.
local function show(value)
  if type(value) == "string" then return string.format("%q", value) end
  if type(value) == "number" and value == value and value ~= math.floor(value) then
    return string.format("%.17g", value)
  end
  return tostring(value)
end

function T.check(cond, msg)
  if not cond then error(msg or "check failed", 2) end
  return cond
end

function T.eq(actual, expected, msg)
  if actual ~= expected then
    error(string.format("%s: expected %s, got %s", msg or "values differ", show(expected),
      show(actual)), 2)
  end
end

-- Calls f(...) protected; it must raise an error whose message matches the Lua pattern.
function T.checkerror(pattern, f, ...)
  local ok, err = pcall(f, ...)
  if ok then
    error(string.format("expected an error matching %s, got none", show(pattern)), 2)
  end
  if type(err) ~= "string" or not string.find(err, pattern) then
    error(string.format("error %s does not match %s", show(err), show(pattern)), 2)
  end
  return err
end

-- The loop of wait_until and the waits below; its timeout error is raised at `level`, so that
-- it names the line of the test that waited.
local function poll(pred, what, timeout, level)
  local deadline = Host.Time() + (timeout or 20)
  while true do
    local value = pred()
    if value then return value end
    if Host.Time() > deadline then
      error("timed out waiting for " .. tostring(what), level)
    end
    Host.Sleep(0.005)
  end
end

-- Polls pred every 5 ms until it returns a true value, which is returned; after timeout
-- seconds (default 20) raises an error naming what was awaited.
function T.wait_until(pred, what, timeout)
  local value = poll(pred, what, timeout, 3)
  return value
end

-- Bytes as lower-case hex pairs: "01 ff 00".
function T.hex(s)
  local out = {}
  for i = 1, #s do out[i] = string.format("%02x", s:byte(i)) end
  return table.concat(out, " ")
end

-- How many values were given, nils included.
function T.count(...) return select("#", ...) end

-- The values given as a table, with their number as n.
function T.pack(...) return { n = select("#", ...), ... } end

-- The whole file, or "" if it cannot be opened.
function T.read_file(path)
  local f = io.open(path, "rb")
  if not f then return "" end
  local text = f:read("*a")
  f:close()
  return text
end

-- A field of /proc/self/status given in kB (VmSize, VmRSS, ...), in bytes.
function T.status_bytes(field)
  for line in io.lines("/proc/self/status") do
    local kb = line:match("^" .. field .. ":%s*(%d+) kB")
    if kb then return tonumber(kb) * 1024 end
  end
  error("no " .. field .. " in /proc/self/status")
end

-- Bytes of address space the process has mapped.
function T.address_space_in_use() return T.status_bytes("VmSize") end

-- Worker threads still running: the process's threads but the host's own and the one that
-- ThreadSanitizer starts just before the first other thread.
function T.worker_threads()
  local status = assert(io.open("/proc/self/status"))
  local n
  for line in status:lines() do
    n = n or tonumber(line:match("^Threads:%s*(%d+)"))
  end
  status:close()
  n = n - 1
  if Host.Sanitizer == "thread" and n > 0 then n = n - 1 end
  return n
end

-- Waits until exactly n worker threads run.
function T.wait_for_workers(n, what, timeout)
  poll(function() return T.worker_threads() == n end, what, timeout, 3)
end

-- A word for the shell, quoted.
function T.quote(s)
  return "'" .. s:gsub("'", [['\'']]) .. "'"
end

-- The host program running this script and the module it was given (nil when it loads its
-- default), from the host's own command line at the negative indices of arg.
function T.host_program()
  local lowest = 0
  while arg[lowest - 1] ~= nil do lowest = lowest - 1 end
  local host, module_path = arg[lowest], nil
  for i = lowest, -2 do
    if arg[i] == "--module" then module_path = arg[i + 1] end
  end
  T.check(host ~= nil and host ~= arg[0], "no host program in arg")
  return host, module_path
end

-- The shell command that runs `script` with ARGS (already quoted words) in a child host of the
-- same program and module as this one. It waits for its trains' threads at exit, so that a leak
-- checker then sees everything they held released.
function T.child_host_command(script, args)
  local host, module_path = T.host_program()
  local words = { T.quote(host), "--wait-workers 60" }
  if module_path then words[#words + 1] = "--module " .. T.quote(module_path) end
  words[#words + 1] = T.quote(script)
  words[#words + 1] = args
  return table.concat(words, " ")
end

-- A new message of size bytes (default #text) with text written at its start.
function T.text_message(text, size)
  local m = Drezinator.CreateMessage(size or #text)
  m:WriteData(text)
  return m
end

-- The contents of train id's next message, read from where it arrived, or nil if none waits.
function T.recv(id)
  local m = Drezinator.RecvMessage(id)
  return m and m:ReadData(-1)
end

-- Waits for train id's next message and returns its contents as T.recv does.
function T.next_message(id, what)
  local text = poll(function() return T.recv(id) end, what, nil, 3)
  return text
end

-- Starting and stopping a test's trains: start(source, id) starts prelude .. source under id,
-- or under a fresh id if none is given, and returns the id; stop_all() stops every train so
-- started, the latest first.
function T.trains(prelude)
  local started = {}
  local function start(source, id)
    id = id or T.unique_id()
    Drezinator.InitializeTrain(id, prelude .. source)
    started[#started + 1] = id
    return id
  end
  local function stop_all()
    for i = #started, 1, -1 do
      Drezinator.DeinitializeTrain(started[i])
      started[i] = nil
    end
  end
  return start, stop_all
end

-- Worker scripts begin with this. count and pack are those above; report(text) sends text to
-- the host as one message; join(sep, ...) gives its arguments as text, separated by sep;
-- append(path, text) adds a line to a file; close_marker(path) makes a value that appends
-- "closed" to the file when the state closes. They look CreateMessage and SendMessage up at
-- each call, so they keep no reference of their own.
-- Worker code that empties the Lua registry of everything but its numbered core entries and
-- _LOADED, as a careless or hostile script might.
T.EMPTY_REGISTRY = [[
local registry = debug.getregistry()
local keys = {}
for key in pairs(registry) do
  if type(key) ~= "number" and key ~= "_LOADED" then keys[#keys + 1] = key end
end
for _, key in ipairs(keys) do registry[key] = nil end
]]

T.WORKER_PRELUDE = [[
local function count(...) return select("#", ...) end
local function pack(...) return { n = select("#", ...), ... } end
local function report(text)
  local m = CreateMessage(#text)
  m:WriteData(text)
  SendMessage(m)
end
local function join(sep, ...)
  local parts = {}
  for i = 1, select("#", ...) do parts[i] = tostring((select(i, ...))) end
  return table.concat(parts, sep)
end
local function append(path, text)
  local f = io.open(path, "a")
  f:write(text, "\n")
  f:close()
end
local function close_marker(path)
  local p = newproxy(true)
  getmetatable(p).__gc = function() append(path, "closed") end
  return p
end
]]

-- Waits until a worker's close_marker(path) has written its file, which must then hold the
-- one line "closed": the state closed exactly once.
function T.wait_closed(path, what)
  T.wait_until(function() return T.read_file(path) ~= "" end, what)
  T.eq(T.read_file(path), "closed\n", what)
end

local script = arg and arg[0] or "?"
local script_name = script:match("[^/]*$")

-- Train ids count up from a base that differs between scripts and between runs, so that no
-- test passes by relying on a particular id. Stays far below 2^31.
local next_id
do
  local h = 0
  for i = 1, #script_name do h = (h * 31 + script_name:byte(i)) % 1000003 end
  next_id = 1000 + (h * 997 + os.time()) % 1000000000
end

function T.unique_id()
  next_id = next_id + 1
  return next_id
end

function T.done()
  print("ok " .. script_name)
end

return T
