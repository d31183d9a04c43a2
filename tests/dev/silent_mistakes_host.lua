-- luacheck: no max line length
-- The mistakes that the module lets pass without an error, one per row, for drezinator-host
-- --dev --no-jit --think-limit 0.5: each row makes its mistake (three times where it can, at one
-- place) and names the one line of stderr that tells of it. Arguments: the file that stderr goes
-- to, and "dev" (every row's line, once, and nothing else of the rows) or "quiet" (without --dev:
-- nothing at all). Prints how many rows were told.
local err_file, mode = ...
local D = Drezinator
local here = arg[0]

D.SetFPSSimulation(20)

-- A host row calls `make` three times at its one line (not as a tail call, which would leave the
-- place to its caller); a train row starts train `id` with `source`, whose mistake sits at `line`
-- of it, and may `feed` it once from Frame. `told` is the line of stderr that tells of it, with
-- HOST for the host's place and LINE for the train's line.
local rows = {
  { name = "second start of a registered id",
    make = function() D.InitializeTrain(10, "function Think() end") end,
    told = "HOST: warning: InitializeTrain(10, ...): train 10 is registered already, so this source never runs (DeinitializeTrain(10) first, or another id)" },
  { name = "an id out of 32 bits",
    make = function() D.InitializeTrain(3e9, "function Think() end") end,
    told = "HOST: warning: InitializeTrain(3000000000, ...): the id 3000000000 does not fit 32 bits and becomes -2147483648, as every id out of range does (train ids are -2147483648 to 2147483647); a second start of such an id finds it registered, and its source never runs" },
  { name = "another id out of 32 bits, the same train",
    make = function() D.InitializeTrain(3.5e9, "function Think() end") end,
    told = "HOST: warning: InitializeTrain(3500000000, ...): the id 3500000000 does not fit 32 bits and becomes -2147483648, as every id out of range does (train ids are -2147483648 to 2147483647); a second start of such an id finds it registered, and its source never runs" },
  { name = "a send to no train",
    make = function() D.SendMessage(D.CreateMessage(4), 99) end,
    told = "HOST: warning: SendMessage(m, 99): no train 99 is registered: the message is dropped" },
  { name = "a receive from no train",
    make = function() local _ = D.RecvMessage(98) end,
    told = "HOST: warning: RecvMessage(98): no train 98 is registered: nothing comes from it" },
  { name = "a time too coarse for single precision",
    make = function() D.UpdateThink(1700000000) end,
    told = "HOST: warning: UpdateThink(1700000000): trains get the time in single precision, which at this size moves in steps of 128 s, and between steps they see it stand still; publish a smaller time, such as the seconds since the server started" },
  { name = "an unsigned write below 0",
    make = function() D.CreateMessage(2):WriteUInt8(-1) end,
    told = "HOST: warning: WriteUInt8(-1) stores 0: a UInt8 holds the whole numbers 0 to 255, and a value below is clamped" },
  { name = "a signed write above its range",
    make = function() D.CreateMessage(3):WriteInt16(40000) end,
    told = "HOST: warning: WriteInt16(40000) stores 32767: an Int16 holds the whole numbers -32768 to 32767, and a value above is clamped" },
  { name = "a write that drops a fraction",
    make = function() D.CreateMessage(3):WriteUInt16(12.7) end,
    told = "HOST: warning: WriteUInt16(12.7) stores 12: integer writes drop the fraction (round the value first, or write a Float)" },
  { name = "a counter stuck at its largest value",
    make = function() local m = D.CreateMessage(3) for n = 65534, 65540 do m:Seek(0) m:WriteUInt16(n) end end,
    told = "HOST: warning: WriteUInt16(65536) stores 65535: a UInt16 holds the whole numbers 0 to 65535, and a value above is clamped (a counter stays there: wrap it with % 65536)" },
  { name = "a read at the end",
    make = function() local m = D.CreateMessage(6) m:ReadData(-1) local _ = m:ReadUInt8() end,
    told = "HOST: warning: ReadUInt8 refused: the position is at the end of the message (6 of 6 bytes): nothing is left to read" },
  { name = "a write in a train that clamps", id = 20, line = 2,
    source = "function Think()\n  CreateMessage(2):WriteUInt8(256)\nend\n",
    told = "drezinator-host: train 20, tick 1: sv_drezinator_v3.lua:LINE: warning: WriteUInt8(256) stores 255: a UInt8 holds the whole numbers 0 to 255, and a value above is clamped (a counter stays there: wrap it with % 256)" },
  { name = "a method called with '.'", id = 21, line = 2,
    source = "function Think()\n  CreateMessage(2).WriteUInt8(5)\nend\n",
    told = "  hint: a message's methods are called with ':', as in m:WriteUInt8(...); with '.' the message is not passed, and argument 1 is the next value" },
  { name = "loadstring's one result taken for two", id = 22, line = 2,
    source = "local f, err = loadstring('return +')\nsetfenv(f, {})\nfunction Think() end\n",
    told = "  hint: a worker's loadstring returns one value, the function or the compile error: after 'local f, err = loadstring(...)' f holds the error text when the text does not compile; test type(f) == \"function\" first" },
  { name = "a precompiled chunk", id = 23, line = 1,
    source = string.dump(function() end),
    told = "  hint: this is a precompiled chunk (string.dump, luajit -b): a worker loads only a script's text" },
  { name = "a loop the JIT would compile, past the limit", id = 24, line = 3,
    source = "function Think()\n  local n = 0\n  while n >= 0 do n = n + 1 end\nend\n",
    told = "drezinator-host: train 24, tick 1: Think has not returned after 0.5 s, at sv_drezinator_v3.lua:LINE" },
  { name = "a queue towards the host that keeps growing", id = 25, line = 2,
    source = "local sent = false\nfunction Think()\n  if sent then return end\n"
      .. "  for _ = 1, 10000 do SendMessage(CreateMessage(1)) end\n  sent = true\nend\n",
    told = "drezinator-host: train 25: 10,000 messages from the train wait for the host: its queue towards the host keeps growing (the host's RecvMessage takes fewer than the train sends)" },
  { name = "a queue towards a train that keeps growing", id = 26, line = 1,
    source = "function Think() end\n",
    feed = function() for _ = 1, 10000 do D.SendMessage(D.CreateMessage(1), 26) end end,
    told = "drezinator-host: train 26: 10,000 messages from the host wait for the train: its queue towards the train keeps growing (its RecvMessage takes fewer than the host sends)" },
}

D.InitializeTrain(10, "function Think() end")
for _, row in ipairs(rows) do
  if row.make then
    local line = debug.getinfo(row.make, "S").linedefined
    row.told = row.told:gsub("^HOST", "drezinator-host: " .. here .. ":" .. line)
    for _ = 1, 3 do row.make() end
  else
    row.told = row.told:gsub("LINE", row.line)
    D.InitializeTrain(row.id, row.source)
  end
end
D.UpdateThink(0)

local stderr = require "dev.stderr"
local function stderr_lines() return stderr.lines(err_file) end
local count = stderr.count

local deadline = Host.Time() + 60
function Frame()
  for _, row in ipairs(rows) do
    if row.feed and not row.fed then
      row.fed = true
      row.feed()
    end
  end
  local lines = stderr_lines()
  if mode == "quiet" then
    assert(#lines == 0, "without --dev: " .. tostring(lines[1]))
    if Host.Time() < deadline - 58 then return end  -- two seconds of trains running
  else
    local waiting
    for _, row in ipairs(rows) do
      local n = count(lines, row.told)
      assert(n <= 1, row.name .. ": told " .. n .. " times")
      if n == 0 then waiting = row end
    end
    if waiting then
      assert(Host.Time() < deadline, "not told: " .. waiting.name .. ":\n" .. waiting.told)
      return
    end
  end
  for _, row in ipairs(rows) do
    if row.id then D.DeinitializeTrain(row.id) end
  end
  print(("silent mistakes: %d rows, %s"):format(#rows, mode == "quiet" and "none told" or "each told once"))
  return false
end
