-- Calls that do nothing, or not what was meant, in a train: each is told once, with its line.
local started = os.clock()
function Think()
  local m = CreateMessage(2)
  m:WriteUInt8(1)
  SendMessage(m, 7)
  SetAffinityMask(0)
  return math.random(6) + started
end
