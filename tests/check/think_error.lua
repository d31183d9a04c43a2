-- Think fails on its third call only; the other ticks run and print.
local calls = 0
function Think()
  calls = calls + 1
  print("think " .. calls)
  if calls == 3 then
    local brake = nil
    return brake.force
  end
end
