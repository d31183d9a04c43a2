-- Sends back every message the host sent, and says how many it has echoed.
local echoed = 0
function Think()
  local m = RecvMessage()
  while m do
    echoed = echoed + 1
    SendMessage(m)
    m = RecvMessage()
  end
  local count = CreateMessage(2)
  count:WriteUInt8(echoed)
  SendMessage(count)
end
