-- luacheck: no max line length
-- The protocol between a message's writer and its reader, for drezinator-host --dev: each row
-- makes one mismatch (three times where it can, at one place) and names the lines of stderr that
-- tell of it, with both places; the quiet rows do what correct scripts do, and the case that runs
-- this script counts that no other warning is told. Arguments: the file that stderr goes to, and
-- "dev" (each row's lines once) or "quiet" (without --dev: nothing at all). With --dev it then
-- waits until every record of a message has gone with its message. Prints how many rows were told.
local err_file, mode = ...
local D = Drezinator
local here = arg[0]

D.SetFPSSimulation(50)

-- A train that reads each message it receives with `expression`, at line 4 of its source.
local function reading(expression)
  return "function Think()\n  local m = RecvMessage()\n  while m do\n    local _ = " .. expression
    .. "\n    m = RecvMessage()\n  end\nend\n"
end

-- `make` runs three times before the first frame, `feed` once in the first frame, `frame` in
-- every frame; a row with `id` starts that train with `source`. `told` lists the lines of
-- stderr after "drezinator-host: ", where {make+N}, {feed+N} and {frame+N} stand for the host
-- script's place N lines below the start of that function; a train's line is compared without
-- its tick. A row with `done` is waited for until that function returns true.
local discarded = {} -- the loops of the discarding rows have dropped a message, by train
local rows = {
  { name = "a read where the state's own writes ended, refused",
    make = function() local m = D.CreateMessage(2) m:WriteUInt8(7) local _ = m:ReadUInt8() end,
    told = { "{make+0}: warning: ReadUInt8 at offset 1 reads on where this state's own writes to the message ended, where nothing is written; to read back what was written, Seek(0) first" } },
  { name = "a read where the state's own writes ended, of zeros",
    make = function() local m = D.CreateMessage(8) m:WriteUInt16(5) local _ = m:ReadUInt16() end,
    told = { "{make+0}: warning: ReadUInt16 at offset 2 reads on where this state's own writes to the message ended, where nothing is written; to read back what was written, Seek(0) first" } },
  { name = "a WriteData cut short by the message's end",
    make = function() local m = D.CreateMessage(12) m:WriteData("abcdef") m:WriteData("ghijklm") end,
    told = { "{make+0}: warning: WriteData wrote 6 of its 7 bytes: the message ends after 12, and the rest is dropped (13 bytes would hold it)" } },
  { name = "a negative Seek",
    make = function() local m = D.CreateMessage(8) m:WriteUInt8(1) m:Seek(-1) end,
    told = { "{make+0}: warning: Seek(-1) moves to the end of the message (8 of 8 bytes), not back: a negative offset is taken as a large one; give the offset itself, such as m:Tell() - 1" } },
  { name = "one message sent to two trains",
    make = function()
      local m = D.CreateMessage(4) m:WriteUInt16(1) D.SendMessage(m, 40)
      D.SendMessage(m, 41)
    end,
    told = { "{make+2}: warning: SendMessage of a message that the send at {make+1} emptied: nothing is sent (a message goes to one receiver; make one for each send)" } },
  { name = "a send to no train, whose bytes are freed unsent",
    make = function() local m = D.CreateMessage(4) m:WriteUInt16(1) D.SendMessage(m, 99) end,
    told = { "{make+0}: warning: SendMessage(m, 99): no train 99 is registered: the message is dropped" } },
  { name = "a Float read of bytes written by WriteUInt32", id = 30, source = reading("m:ReadFloat()"),
    feed = function()
      for _ = 1, 3 do local m = D.CreateMessage(5) m:WriteUInt32(1) D.SendMessage(m, 30) end
    end,
    told = { "train 30: sv_drezinator_v3.lua:4: warning: ReadFloat at offset 0 reads the bytes of WriteUInt32 at {feed+1}: it gives 1.4012984643248e-45 where 1 was written; read them with ReadUInt32, or write a Float" } },
  { name = "a UInt16 read over two UInt8 writes, packed high byte first", id = 31,
    source = "local n = 258\nfunction Think()\n  local m = CreateMessage(3)\n  m:WriteUInt8(math.floor(n / 256))\n  m:WriteUInt8(n % 256)\n  SendMessage(m)\nend\n",
    frame = function() local m = D.RecvMessage(31) while m do local _ = m:ReadUInt16() m = D.RecvMessage(31) end end,
    told = { "{frame+0}: warning: ReadUInt16 at offset 0 reads what 2 writes stored, WriteUInt8 at offset 0 (sv_drezinator_v3.lua:4 of train 31), WriteUInt8 at offset 1 (sv_drezinator_v3.lua:5 of train 31): it gives 513; a UInt16 is stored low byte first: write it with WriteUInt16 rather than byte by byte, or read the bytes as they were written" } },
  { name = "a read of the other signedness", id = 32, source = reading("m:ReadUInt16()"),
    feed = function()
      for _ = 1, 3 do local m = D.CreateMessage(3) m:WriteInt16(-5) D.SendMessage(m, 32) end
    end,
    told = { "train 32: sv_drezinator_v3.lua:4: warning: ReadUInt16 at offset 0 gives 65531 where WriteInt16 at {feed+1} wrote -5: the two differ in signedness; read it with ReadInt16, or write a UInt16" } },
  { name = "a typed read of a number that WriteData wrote as text", id = 33, source = reading("m:ReadUInt8()"),
    feed = function()
      for _ = 1, 3 do local m = D.CreateMessage(2) m:WriteData(3) D.SendMessage(m, 33) end
    end,
    told = { "train 33: sv_drezinator_v3.lua:4: warning: ReadUInt8 at offset 0 gives 51 from the text \"3\" that WriteData at {feed+1} wrote: WriteData writes a number as its text; write the value with WriteUInt8" } },
  { name = "a read past where the writer stopped writing", id = 34,
    source = reading("m:ReadUInt8(), m:ReadFloat(), m:ReadUInt16()"),
    feed = function()
      for _ = 1, 3 do local m = D.CreateMessage(8) m:WriteUInt8(1) m:WriteFloat(2.5) D.SendMessage(m, 34) end
    end,
    told = { "train 34: sv_drezinator_v3.lua:4: warning: ReadUInt16 at offset 5 reads past where the writer stopped writing, at offset 5 after WriteFloat at {feed+1}: it gives 0, from bytes never written" } },
  { name = "a WriteData cut short in a train, and the ReadData it leaves short", id = 35,
    source = "local name = 'shunter'\nfunction Think()\n  local m = CreateMessage(6)\n  m:WriteUInt8(#name)\n  m:WriteData(name)\n  SendMessage(m)\nend\n",
    frame = function() local m = D.RecvMessage(35) while m do local _ = m:ReadData(m:ReadUInt8()) m = D.RecvMessage(35) end end,
    told = { "train 35: sv_drezinator_v3.lua:5: warning: WriteData wrote 5 of its 7 bytes: the message ends after 6, and the rest is dropped (8 bytes would hold it)",
             "{frame+0}: warning: ReadData(7) gives only 5 bytes: the message ends after 6 (made at sv_drezinator_v3.lua:3 of train 35)" } },
  { name = "a train's drain loop that drops every other message", id = 36,
    source = "function Think()\n  while RecvMessage() do\n    local m = RecvMessage()\n    if m then local _ = m:ReadUInt8() end\n  end\n  collectgarbage()\nend\n",
    feed = function()
      for _ = 1, 6 do local m = D.CreateMessage(2) m:WriteUInt8(1) D.SendMessage(m, 36) end
    end,
    told = { "train 36: sv_drezinator_v3.lua:2: warning: a message received here was dropped without a read of it (a drain loop whose test takes a message, as in 'while RecvMessage() do', drops every other one: keep what each call returns)" } },
  { name = "the host's drain loop that drops every other message", id = 37,
    source = "function Think()\n  for i = 1, 2 do\n    local m = CreateMessage(2)\n    m:WriteUInt8(i)\n    SendMessage(m)\n  end\nend\n",
    frame = function()
      while D.RecvMessage(37) do
        local m = D.RecvMessage(37)
        if m then local _ = m:ReadUInt8() end
      end
      collectgarbage()
    end,
    told = { "{frame+1}: warning: a message received here was dropped without a read of it (a drain loop whose test takes a message, as in 'while RecvMessage() do', drops every other one: keep what each call returns)" } },

  -- Quiet: what correct scripts do. An echo that sends on what it has not read; a read of the
  -- host's own writes after Seek(0); a signed read of a small unsigned value; a gap the writer
  -- left; bytes packed by hand into WriteData; ReadData(-1) of the rest; loops that only discard
-- what they receive, on either side, which the table counts.
  { name = "an echo, and a read of the writer's own bytes", id = 38, quiet = true,
    source = "function Think()\n  local m = RecvMessage()\n  while m do\n    SendMessage(m)\n    m = RecvMessage()\n  end\nend\n",
    feed = function()
      local m = D.CreateMessage(12)
      m:WriteInt32(-7) m:WriteFloat(0.5) m:WriteData("ok")
      m:Seek(0)
      assert(m:ReadInt32() == -7 and m:ReadFloat() == 0.5)
      D.SendMessage(m, 38)
    end,
    frame = function()
      local m = D.RecvMessage(38)
      if m then assert(m:ReadInt32() == -7 and m:ReadFloat() == 0.5 and m:ReadData(2) == "ok") end
    end },
  { name = "reads a correct reader makes", id = 39, quiet = true,
    source = reading("m:ReadInt8(), m:ReadUInt8(), m:ReadUInt16(), m:ReadUInt16(), m:ReadUInt16(), m:ReadData(-1)"),
    feed = function()
      local m = D.CreateMessage(12)
      m:WriteUInt8(5) m:Seek(4) m:WriteData(string.char(1, 2)) m:WriteUInt16(9)
      D.SendMessage(m, 39)
    end },
  { name = "the host discards what a train sends", id = 42, quiet = true,
    source = "function Think()\n  local m = CreateMessage(2)\n  m:WriteUInt8(1)\n  SendMessage(m)\nend\n",
    frame = function()
      while D.RecvMessage(42) do discarded[42] = true end
      collectgarbage()
    end,
    done = function() return discarded[42] end },
  { name = "a train discards what the host sends", id = 43, quiet = true,
    source = "function Think()\n  local any = false\n  while RecvMessage() do any = true end\n  collectgarbage()\n  if any then SendMessage(CreateMessage(0)) end\nend\n",
    feed = function()
      for _ = 1, 3 do local m = D.CreateMessage(2) m:WriteUInt8(1) D.SendMessage(m, 43) end
    end,
    frame = function() if D.RecvMessage(43) then discarded[43] = true end end, -- said after its drops
    done = function() return discarded[43] end },
}

for _, id in ipairs({ 40, 41 }) do D.InitializeTrain(id, "function Think() end") end
D.InitializeTrain(50, "function Think() end") -- keeps the host's receives paying stopped trains' backlogs

-- The host's place `offset` lines below the start of `f`.
local function place(f, offset)
  return here .. ":" .. (debug.getinfo(f, "S").linedefined + offset)
end

local expected = 0
for _, row in ipairs(rows) do
  for i, line in ipairs(row.told or {}) do
    line = line:gsub("{(%a+)%+(%d+)}", function(name, offset) return place(row[name], tonumber(offset)) end)
    row.told[i] = "drezinator-host: " .. line
    expected = expected + 1
  end
  if row.id then D.InitializeTrain(row.id, row.source) end
  if row.make then
    for _ = 1, 3 do row.make() end
  end
end

local stderr = require "dev.stderr"

-- The lines of stderr, each without its tick.
local function stderr_lines()
  return stderr.lines(err_file, function(line)
    return (line:gsub("^(drezinator%-host: train %-?%d+), tick [%d,]+:", "%1:"))
  end)
end

local count = stderr.count

local deadline = Host.Time() + 60
local fed = false
local stopping = false
function Frame()
  if not fed then
    fed = true
    for _, row in ipairs(rows) do
      if row.feed then row.feed() end
    end
  end
  for _, row in ipairs(rows) do
    if row.frame and not stopping then row.frame() end
  end
  local _ = D.RecvMessage(50)
  assert(Host.Time() < deadline, "timed out")
  if not stopping then
    local lines = stderr_lines()
    if mode == "quiet" then
      assert(#lines == 0, "without --dev: " .. tostring(lines[1]))
      if Host.Time() < deadline - 58 then return end -- two seconds of trains running
    else
      for _, row in ipairs(rows) do
        for _, text in ipairs(row.told or {}) do
          local n = count(lines, text)
          assert(n <= 1, row.name .. ": told " .. n .. " times")
          if n == 0 then return end
        end
      end
    end
    for _, row in ipairs(rows) do
      if row.done and not row.done() then return end
    end
    stopping = true
    for _, row in ipairs(rows) do
      if row.id then D.DeinitializeTrain(row.id) end
    end
    for _, id in ipairs({ 40, 41 }) do D.DeinitializeTrain(id) end
  end
  -- Every record goes with its message: collected, freed unsent or dropped from a queue.
  collectgarbage()
  if Host.WatchedMessages and Host.WatchedMessages() > 0 then return end
  D.DeinitializeTrain(50)
  print(("protocol: %d rows, %d lines, %s"):format(#rows, expected,
    mode == "quiet" and "none told" or "each told once, every record gone"))
  return false
end
