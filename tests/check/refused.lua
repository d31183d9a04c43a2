-- A Float and a UInt16 need 4 + 2 + 1 bytes: in 6 the UInt16 is refused.
local m = CreateMessage(6)
m:WriteFloat(1.5)
m:WriteUInt16(7)
SendMessage(m)
m:WriteUInt8(1)

function Think()
  local one = CreateMessage(1)
  local value = one:ReadUInt8()
  assert(value == nil)
end
