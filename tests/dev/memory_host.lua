-- luacheck: no max line length
-- What trains hold, for drezinator-host --dev: one train per row, with the line of stderr that
-- tells its memory keeps growing (a Lua pattern), or none where a correct train must not be
-- told. The table's memory columns of the rows without a line are checked by the case that runs
-- this (tests/check/run_cases.sh). Arguments: the file that stderr goes to, and "dev" (each
-- row's line once, no other row told) or "quiet" (without --dev: nothing at all). Prints how many
-- rows were told.
local err_file, mode = ...
local D = Drezinator

D.SetFPSSimulation(10)
D.UpdateThink(0)  -- published, if only once: the trains' Think(time) below is not told of it

local GROWS = "^drezinator%-host: train ID, tick %d+: its memory keeps growing: [0-9.]+ MiB after a collection %(Lua heap [0-9.]+ [KM]iB, messages it holds [0-9.]+ [KM]iB%), from [0-9.]+ [KM]iB at the end of its first second %(told again at each doubling; does it keep every message it receives, or a table that nothing empties%?%)$"

-- `feed(id)` runs once per frame; `grows` says the row is told.
local rows = {
  { name = "keeps every message it receives", id = 31, grows = true,
    source = "local kept = {}\nfunction Think()\n  local m = RecvMessage()\n"
      .. "  while m do kept[#kept + 1] = m m = RecvMessage() end\nend\n",
    feed = function(id) for _ = 1, 20 do D.SendMessage(D.CreateMessage(1000), id) end end },
  { name = "keeps every message it makes", id = 32, grows = true,
    source = "local kept = {}\nfunction Think()\n  kept[#kept + 1] = CreateMessage(20000)\nend\n" },
  -- A heap of 4 MiB that stays, and from its second second on garbage that the collector lets
  -- grow to twice that and more between collections: what it keeps does not grow.
  { name = "a large heap making garbage", id = 33, grows = false,
    source = "local live = {}\nfor i = 1, 40000 do live[i] = { i } end\ncollectgarbage()\n"
      .. "local ring = {}\nfunction Think()\n  if SysTime() < 1.5 or #live == 0 then return end\n"
      .. "  for i = 1, 500 do ring[i % 64] = { i, i } end\nend\n" },
  -- The table shows 293.0 KiB of messages: three of 100,000 bytes.
  { name = "holds three messages", id = 34, grows = false,
    source = "local held = { CreateMessage(100000), CreateMessage(100000), CreateMessage(100000) }\n"
      .. "function Think(time) return time end\n" },
  -- The table shows 0.0: what it made went to the host.
  { name = "sends every message it makes", id = 35, grows = false,
    source = "function Think()\n  SendMessage(CreateMessage(100000))\nend\n",
    feed = function(id) while D.RecvMessage(id) do end end },
  -- The table shows 0.0: what it received and dropped, its collector finalised.
  { name = "drops every message it receives", id = 36, grows = false,
    source = "function Think()\n  while RecvMessage() do end\n  collectgarbage()\nend\n",
    feed = function(id) for _ = 1, 2 do D.SendMessage(D.CreateMessage(100000), id) end end },
}

for _, row in ipairs(rows) do
  row.pattern = GROWS:gsub("ID", row.id)
  D.InitializeTrain(row.id, row.source)
end

local stderr = require "dev.stderr"
local function stderr_lines() return stderr.lines(err_file) end

local function count(lines, pattern)
  return stderr.count(lines, function(line) return line:find(pattern) end)
end

-- The trains stopped, for the program to wait for them (--wait-workers); ends the frames.
local function stop()
  for _, row in ipairs(rows) do D.DeinitializeTrain(row.id) end
  return false
end

local start = Host.Time()
function Frame()
  for _, row in ipairs(rows) do
    if row.feed then row.feed(row.id) end
  end
  local lines = stderr_lines()
  if mode == "quiet" then
    assert(#lines == 0, "without --dev: " .. tostring(lines[1]))
    if Host.Time() < start + 4 then return end
    print(("memory: %d rows, none told"):format(#rows))
    return stop()
  end
  local waiting
  for _, row in ipairs(rows) do
    local n = count(lines, row.pattern)
    assert(n <= 1, row.name .. ": told " .. n .. " times")
    assert(row.grows or n == 0, row.name .. ": told, and it should not be:\n" .. table.concat(lines, "\n"))
    if row.grows and n == 0 then waiting = row end
  end
  if waiting then
    assert(Host.Time() < start + 60, "not told: " .. waiting.name)
    return
  end
  if Host.Time() < start + 4 then return end  -- time for the quiet rows to be wrongly told
  print(("memory: %d rows, the growing ones told once"):format(#rows))
  return stop()
end
