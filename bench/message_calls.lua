-- Per-call cost of the message methods, whose first step is recognising the buffer.
-- Usage: drezinator-host bench/message_calls.lua [CALLS]; prints, asserts nothing.
local calls = tonumber(arg[1]) or 1e7
local m = Drezinator.CreateMessage(16)

local function per_call(name, calls_per_round, f)
  local best = math.huge
  for _ = 1, 5 do
    local t0 = Host.Time()
    f(calls / calls_per_round)
    best = math.min(best, Host.Time() - t0)
  end
  print(string.format("%-26s %6.1f ns per call", name, best / calls * 1e9))
end

per_call("m:Tell()", 1, function(n) for _ = 1, n do m:Tell() end end)
per_call("m:WriteUInt8(1) m:Seek(0)", 2, function(n)
  for _ = 1, n do
    m:WriteUInt8(1)
    m:Seek(0)
  end
end)
per_call("m:ReadUInt8() m:Seek(0)", 2, function(n)
  for _ = 1, n do
    m:ReadUInt8()
    m:Seek(0)
  end
end)
