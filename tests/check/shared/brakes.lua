-- Shared code that a host puts in front of each train's own file (--prepend).
local Brakes = {}
function Brakes.force(brake)
  return brake.force * 2
end
function Brakes.report()
  local m = CreateMessage(2)
  m:WriteUInt16(1) -- a UInt16 needs 2 + 1 bytes: refused
  return m
end
