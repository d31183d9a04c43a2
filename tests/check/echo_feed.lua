-- Sends the train a number before each tick and checks that it comes back after the tick.
local first = CreateMessage(5)
first:WriteUInt32(7)
Send(first)

function BeforeTick(n)
  local m = CreateMessage(5)
  m:WriteUInt32(n * 1000)
  Send(m)
end

function AfterTick(n)
  local expected = n == 1 and { 7, 1000 } or { n * 1000 }
  for _, value in ipairs(expected) do
    local m = Recv()
    assert(m, "no echo after tick " .. n)
    local got = m:ReadUInt32()
    assert(got == value, ("tick %d: echoed %s, not %d"):format(n, tostring(got), value))
    print(("feed: tick %d echoed %d"):format(n, got))
  end
  local count = Recv():ReadUInt8()
  print(("feed: train has echoed %d"):format(count))
  assert(Recv() == nil)
end
