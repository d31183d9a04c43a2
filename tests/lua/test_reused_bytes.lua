-- The bytes of a new message are zero, whatever the message whose block it reuses wrote, and
-- however: a block is cleared on reuse as far as its last owner wrote into it, on the host and
-- in a train, also when the writer was on the other side of a channel. Each case frees its
-- message at once (its finaliser), so that the next CreateMessage of its size takes that block.
local T = require "testlib"
local D = Drezinator

-- Each writer leaves bytes somewhere in a message of `size` bytes; `size` is chosen so that the
-- written bytes reach past the first sixteen.
local WRITERS = [[
local size = 100
local writers = {
  { "WriteData at the start", function(m) m:WriteData(string.rep("\255", size)) end },
  { "WriteData after a Seek", function(m) m:Seek(60) m:WriteData("abcdef") end },
  { "typed writes at the end", function(m)
    m:Seek(size - 5) m:WriteUInt32(0xffffffff)
  end },
  { "a float in the middle", function(m) m:Seek(40) m:WriteFloat(-1.5) end },
  { "a write, a Seek back, a shorter write", function(m)
    m:WriteData(string.rep("x", 90)) m:Seek(0) m:WriteUInt8(1)
  end },
}
local zero = string.rep("\0", size)
local function check(create, free)
  for _, w in ipairs(writers) do
    for _, later in ipairs({ size, size - 9 }) do  -- the same class, another size
      local m = create(size)
      w[2](m)
      free(m)
      local again = create(later)
      if again:ReadData(-1) ~= zero:sub(1, later) then return w[1] .. " then " .. later end
    end
  end
  return "zero"
end
]]

-- The host, and a train.
do
  local check = assert(loadstring(WRITERS .. "return check(...)"))
  T.eq(check(D.CreateMessage, function(m) m:__gc() end), "zero", "on the host")
  local id = T.unique_id()
  D.InitializeTrain(id, T.WORKER_PRELUDE .. WRITERS ..
    "report(check(CreateMessage, function(m) m:__gc() end))")
  T.eq(T.next_message(id, "the train's check"), "zero", "in a train")
  D.DeinitializeTrain(id)
end

-- Written on the host, dropped by the train, which then makes messages of the same size.
do
  local id = T.unique_id()
  D.InitializeTrain(id, T.WORKER_PRELUDE .. [[
local got = 0
function Think()
  local m = RecvMessage()
  while m do
    got = got + 1
    m:__gc()
    local fresh = CreateMessage(100)
    if fresh:ReadData(-1) ~= string.rep("\0", 100) then report("not zero at " .. got) end
    m = RecvMessage()
  end
  if got == 50 then report("done") got = got + 1 end
end
]])
  for i = 1, 50 do
    local m = D.CreateMessage(100)
    m:Seek(i % 90)
    m:WriteData(string.rep("\7", 10))
    D.SendMessage(m, id)
  end
  T.eq(T.next_message(id, "the train's checks"), "done", "received, dropped and made again")
  D.DeinitializeTrain(id)
end

T.done()
