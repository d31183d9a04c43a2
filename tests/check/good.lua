-- Sends a greeting from the top level and one message per tick.
local hello = CreateMessage(20)
hello:WriteData("drezinator greeting!")
SendMessage(hello)

local ticks = 0
function Think(time, elapsed)
  assert(elapsed >= 0 and SysTime() >= elapsed)
  ticks = ticks + 1
  local m = CreateMessage(10)
  m:WriteInt32(TRAIN_ID)
  m:WriteFloat(time)
  m:WriteUInt8(ticks)
  SendMessage(m)
  if ticks == 2 then SendMessage(CreateMessage(0)) end
end
