-- Integer writes whose value the message cannot hold: clamped, or its fraction dropped. Values
-- at the edges of the range are stored as they are.
function Think()
  local m = CreateMessage(8)
  m:WriteUInt8(-1)
  m:WriteUInt16(12.7)
  m:WriteInt8(127)
  m:WriteInt16(-32768)
end
