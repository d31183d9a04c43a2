-- Think fails on every call from the 50th on, always with the same message.
local calls = 0
function Think()
  calls = calls + 1
  if calls >= 50 then error("points jammed") end
end
