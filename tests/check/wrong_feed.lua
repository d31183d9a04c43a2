-- Expects an echo of 2 where the train echoes 1: the feed's check fails on tick 1.
function BeforeTick(n)
  local m = CreateMessage(2)
  m:WriteUInt8(n)
  Send(m)
end

function AfterTick(n)
  local got = Recv():ReadUInt8()
  if got ~= 2 then error("expected 2, got " .. got) end
end
