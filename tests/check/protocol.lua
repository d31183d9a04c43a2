-- Reads the feed's UInt32 as a Float, and sends two Int16 of its own, the second one twice: the
-- checker names both places of each mismatch (check/protocol_feed.lua plays the host).
function Think()
  local m = RecvMessage()
  while m do
    local _ = m:ReadFloat()
    m = RecvMessage()
  end
  for i = 1, 2 do
    local r = CreateMessage(3)
    r:WriteInt16(-5)
    SendMessage(r)
    if i == 2 then SendMessage(r) end
  end
end
