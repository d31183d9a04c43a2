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

-- Polls pred every 5 ms until it returns a true value, which is returned; after timeout
-- seconds (default 20) raises an error naming what was awaited.
function T.wait_until(pred, what, timeout)
  local deadline = Host.Time() + (timeout or 20)
  while true do
    local value = pred()
    if value then return value end
    if Host.Time() > deadline then
      error("timed out waiting for " .. tostring(what), 2)
    end
    Host.Sleep(0.005)
  end
end

-- Bytes as lower-case hex pairs: "01 ff 00".
function T.hex(s)
  local out = {}
  for i = 1, #s do out[i] = string.format("%02x", s:byte(i)) end
  return table.concat(out, " ")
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
