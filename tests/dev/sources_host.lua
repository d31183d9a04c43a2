-- luacheck: no max line length
-- Train sources joined from parts, and errors whose text does not name the mistake, one per row,
-- for drezinator-host --dev --no-jit --think-limit 0.5. A part begins after a marker line,
-- "--# file: NAME", and its lines are told as NAME's. Each row starts train `id` with `source`
-- (from Frame once `after` holds, if it has one) and names the lines of stderr that tell of it.
-- Arguments: the file that stderr goes to, and "dev" (every row's lines, once each) or "quiet"
-- (without --dev: nothing at all). Prints how many rows were told.
local err_file, mode = ...
local D = Drezinator

D.SetFPSSimulation(20)

local BRAKES = "local Brakes = {}\nfunction Brakes.force(brake)\n  return brake.force * 2\nend\n"
local BOM = "\239\187\191"

local function stderr_text()
  local f = assert(io.open(err_file, "rb"))
  local all = f:read("*a")
  f:close()
  return all
end

local sent_by_38 = 0

local rows = {
  { name = "an error in shared code, called from the train's part", id = 31,
    source = "--# file: shared/brakes.lua\n" .. BRAKES .. "--# file: trains/t31.lua\nfunction Think()\n  Brakes.force(nil)\nend\n",
    told = { "drezinator-host: train 31, tick 1: error in Think: shared/brakes.lua:3: attempt to index local 'brake' (a nil value)",
             "  \tshared/brakes.lua:3: in function 'force'",
             "  \ttrains/t31.lua:2: in function <trains/t31.lua:1>" } },
  { name = "a warning in a part", id = 32,
    source = "--# file: trains/t32.lua\nfunction Think()\n  CreateMessage(2):WriteUInt16(1)\nend\n",
    told = { "drezinator-host: train 32, tick 1: trains/t32.lua:2: warning: WriteUInt16 refused: position 0 + 2 bytes needs a message of at least 3 bytes, this one has 2" } },
  { name = "a Think past the limit in shared code", id = 33,
    source = "--# file: shared/spin.lua\nlocal function spin()\n  while true do end\nend\n--# file: trains/t33.lua\nfunction Think() spin() end\n",
    told = { "drezinator-host: train 33, tick 1: Think has not returned after 0.5 s, at shared/spin.lua:2" } },
  { name = "a '#' line after the marker", id = 34,
    source = "--# file: trains/t34.lua\n#!/usr/bin/env luajit\nfunction Think() end\n",
    told = { "drezinator-host: train 34: the script does not load, the worker has ended: trains/t34.lua:1: unexpected symbol near '#'",
             "  hint: trains/t34.lua:1 is a '#' line, which Lua skips only as the first line of the whole source, and here other text comes before it: remove the line, or make it a comment (--)" } },
  { name = "a byte order mark after a line of parameters", id = 35,
    source = "local TRAIN = { mass = 1 }\n--# file: trains/t35.lua\n" .. BOM .. "function Think() end\n",
    told = { "drezinator-host: train 35: the script does not load, the worker has ended: trains/t35.lua:1: '=' expected near 'Think'",
             "  hint: trains/t35.lua:1 begins with a UTF-8 byte order mark, which Lua skips only at the start of the whole source, and here other text comes before it: the mark is then read as a name, or as the start of the next one; save the file without it" } },
  { name = "a table raised as an error", id = 36,
    source = "function Think()\n  error({ 'points jammed', code = 3 })\nend\n",
    told = { "drezinator-host: train 36, tick 1: error in Think: (error object is a table value: {\"points jammed\", code = 3})",
             "  hint: error() was given a table, which has no text of its own: its fields are shown; raise a string, which also gets the line it was raised at, or give such tables a __tostring metamethod" } },
  { name = "a yield in Think", id = 37,
    source = "function Think()\n  coroutine.yield()\nend\n",
    told = { "drezinator-host: train 37, tick 1: error in Think: sv_drezinator_v3.lua:2: attempt to yield across C-call boundary",
             "  hint: a train's Think, like its top level, is a plain call and not a coroutine, so a yield in it has nowhere to go: run the sequence in a coroutine, local step = coroutine.wrap(function() ... end), and call step() from Think (in a coroutine, too, a yield cannot pass through a C function, such as table.sort's comparer)" } },
  { name = "a train that sets a global", id = 38,
    source = "--# file: trains/t38.lua\nfunction Helper() return 1 end\nfunction Think() SendMessage(CreateMessage(1)) end\n",
    told = {} },
  { name = "a global that another train sets, read once that train has run", id = 39,
    after = function() return sent_by_38 >= 2 end,
    source = "function Think()\n  return Helper()\nend\n",
    told = { "drezinator-host: train 39, tick 1: error in Think: sv_drezinator_v3.lua:2: attempt to call global 'Helper' (a nil value)",
             "  hint: trains share no globals, each has a Lua state of its own: Helper is set by train 38 (a function defined at trains/t38.lua:1), not by this train; send what it needs in a message, or put the code in its source too" } },
  { name = "a global that another train sets, read before that train runs", id = 40,
    source = "function Think()\n  return Lamp.on\nend\n",
    told = { "drezinator-host: train 40, tick 1: error in Think: sv_drezinator_v3.lua:2: attempt to index global 'Lamp' (a nil value)",
             "drezinator-host: train 40: hint for its error at sv_drezinator_v3.lua:2: trains share no globals, each has a Lua state of its own: Lamp is set by train 41 (a table), not by this train; send what it needs in a message, or put the code in its source too" } },
  { name = "the train that sets it, started once the error is told", id = 41,
    after = function() return mode == "quiet" or stderr_text():find("train 40, tick 1", 1, true) ~= nil end,
    source = "Lamp = { on = true }\nfunction Think() end\n",
    told = {} },
  { name = "a refused read given to tostring", id = 42,
    source = "function Think()\n  local text = tostring(CreateMessage(2):ReadUInt16())\nend\n",
    told = { "drezinator-host: train 42, tick 1: sv_drezinator_v3.lua:2: warning: ReadUInt16 refused: position 0 + 2 bytes needs a message of at least 3 bytes, this one has 2",
             "drezinator-host: train 42, tick 1: error in Think: sv_drezinator_v3.lua:2: bad argument #1 to 'tostring' (value expected)",
             "  hint: a refused read returns no value at all, not even nil, so 'tostring' got none (see the warning at this line): read into a local first, local v = m:ReadUInt16(), and test v, which is nil then" } },
  { name = "a block left open in a part", id = 43,
    source = "--# file: shared/open.lua\nlocal function helper()\n  local one = 1\n--# file: trains/t43.lua\nfunction Think() end\n",
    told = { "drezinator-host: train 43: the script does not load, the worker has ended: trains/t43.lua:2: 'end' expected (to close 'function' at shared/open.lua:1) near '<eof>'" } },
  { name = "a part with DOS line ends", id = 45,
    source = "--# file: trains/t45.lua\r\nfunction Think()\r\n  error('points jammed')\r\nend\r\n",
    told = { "drezinator-host: train 45, tick 1: error in Think: trains/t45.lua:2: points jammed" } },
  { name = "a read by the host of what a part wrote, with the writer's place", id = 46,
    source = "--# file: trains/t46.lua\nfunction Think()\n  local m = CreateMessage(3)\n  m:WriteInt16(-5)\n  SendMessage(m)\nend\n",
    told = { "drezinator-host: @HERE@:@READ46@: warning: ReadUInt16 at offset 0 gives 65531 where WriteInt16 at trains/t46.lua:3 of train 46 wrote -5: the two differ in signedness; read it with ReadInt16, or write a UInt16" } },
  { name = "good parts, told of by nothing", id = 44,
    source = "--# file: shared/sum.lua\nlocal function add(a, b) return a + b end\n--# file: trains/t44.lua\nfunction Think() return add(1, 2) end\n",
    told = {} },
}

-- The line of the host's read of train 46's messages, in this file as the warning names it.
local here = debug.getinfo(1, "S").source:sub(2)
local read46 = 0
do
  local n = 0
  for line in io.lines(here) do
    n = n + 1
    if line:find("m46:ReadUInt16()", 1, true) and not line:find("find", 1, true) then read46 = n end
  end
end
for _, row in ipairs(rows) do
  for i, line in ipairs(row.told) do
    row.told[i] = line:gsub("@HERE@", function() return here end):gsub("@READ46@", read46)
  end
end

for _, row in ipairs(rows) do
  if not row.after then
    D.InitializeTrain(row.id, row.source)
    row.started = true
  end
end

-- How many lines of stderr are `text`.
local function count(text, line)
  local n = 0
  for l in text:gmatch("[^\n]*") do
    if l == line then n = n + 1 end
  end
  return n
end

local deadline = Host.Time() + 60
function Frame()
  while D.RecvMessage(38) do sent_by_38 = sent_by_38 + 1 end
  for _ = 1, 100 do
    local m46 = D.RecvMessage(46)
    if not m46 then break end
    m46:ReadUInt16()
  end
  for _, row in ipairs(rows) do
    if not row.started and row.after() then
      D.InitializeTrain(row.id, row.source)
      row.started = true
    end
  end
  local text = stderr_text()
  if mode == "quiet" then
    assert(text == "", "without --dev: " .. text)
    if Host.Time() < deadline - 58 then return end  -- two seconds of trains running
  else
    local waiting
    for _, row in ipairs(rows) do
      for _, line in ipairs(row.told) do
        local n = count(text, line)
        assert(n <= 1, row.name .. ": told " .. n .. " times: " .. line)
        if n == 0 then waiting = waiting or { row = row, line = line } end
      end
    end
    if waiting then
      assert(Host.Time() < deadline, "not told: " .. waiting.row.name .. ":\n" .. waiting.line)
      return
    end
  end
  for _, row in ipairs(rows) do D.DeinitializeTrain(row.id) end
  print(("sources: %d rows, %s"):format(#rows, mode == "quiet" and "none told" or "each told once"))
  return false
end
