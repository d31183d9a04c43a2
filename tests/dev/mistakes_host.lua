-- One train per ordinary mistake, and a good train, for drezinator-host --dev. Arguments: the
-- file that the host's stderr goes to, and "dev" to wait there for the think limit's report (a
-- run without --dev waits only for the trains' own progress).
local err_file, mode = ...
local D = Drezinator

D.SetFPSSimulation(5)

local trains = {
  -- 1: a statement left unfinished, the script does not load.
  [1] = "function Think()\n  local speed =\nend\n",
  -- 2: the top level fails before Think is set.
  [2] = "local tracks = { south = 1 }\n"
    .. "local start = tracks.north or error('no track named north')\n"
    .. "function Think() return start end\n",
  -- 3: Think fails from tick 5 on, every tick; it reports each tick first.
  [3] = "local calls = 0\n"
    .. "function Think()\n"
    .. "  calls = calls + 1\n"
    .. "  local m = CreateMessage(5) m:WriteUInt32(calls) SendMessage(m)\n"
    .. "  if calls >= 5 then error('brake failed') end\n"
    .. "end\n",
  -- 4: Lua names are case-sensitive: no Think at all.
  [4] = "function think() end\n",
  -- 5: an endless loop in Think, run by the interpreter (the JIT off) so that its line shows.
  [5] = "jit.off()\n"
    .. "function Think()\n"
    .. "  local n = 0\n"
    .. "  while n >= 0 do n = n + 1 end\n"
    .. "end\n",
  -- 6: a UInt16 needs 2 + 1 bytes: in 2 the write is refused, on every tick.
  [6] = "function Think()\n"
    .. "  local m = CreateMessage(2)\n"
    .. "  m:WriteUInt16(7)\n"
    .. "end\n",
  -- 7: good: answers every message with its value plus one.
  [7] = "function Think()\n"
    .. "  local m = RecvMessage()\n"
    .. "  while m do\n"
    .. "    local r = CreateMessage(5) r:WriteUInt32(m:ReadUInt32() + 1) SendMessage(r)\n"
    .. "    m = RecvMessage()\n"
    .. "  end\n"
    .. "end\n",
  -- 8: the file's name where its text belongs.
  [8] = "trains/shunter_train.lua",
}
for id = 1, 8 do D.InitializeTrain(id, trains[id]) end

-- The host's own mistake: reading a message that it has sent.
for i = 1, 5 do
  local m = D.CreateMessage(5)
  m:WriteUInt32(i * 10)
  D.SendMessage(m, 7)
  if i == 1 then assert(m:ReadUInt32() == nil) end
end

local function stderr_has(text)
  local f = io.open(err_file, "rb")
  if not f then return false end
  local all = f:read("*a")
  f:close()
  return all:find(text, 1, true) ~= nil
end

local replies, ticks_of_3 = 0, 0
local deadline = Host.Time() + 120
function Frame()
  local m = D.RecvMessage(7)
  while m do
    replies = replies + 1
    assert(m:ReadUInt32() == replies * 10 + 1)
    m = D.RecvMessage(7)
  end
  m = D.RecvMessage(3)
  while m do
    ticks_of_3 = m:ReadUInt32()
    m = D.RecvMessage(3)
  end
  local seen = mode ~= "dev" or stderr_has("Think has not returned")
  if replies == 5 and ticks_of_3 >= 12 and seen then
    D.DeinitializeTrain(3) -- ends the run of its errors
    return false
  end
  assert(Host.Time() < deadline, "timed out: " .. replies .. " replies, " .. ticks_of_3 .. " ticks")
end
