-- Plays the host for check/protocol.lua: sends a UInt32 before each tick, and after it reads the
-- train's Int16 as a UInt16 in a drain loop whose test takes every other message.
function BeforeTick()
  local m = CreateMessage(5)
  m:WriteUInt32(1)
  Send(m)
end

function AfterTick()
  while Recv() do
    local m = Recv()
    if m then assert(m:ReadUInt16() == 65531) end
  end
  collectgarbage()
end
