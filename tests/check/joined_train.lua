-- A train's own file, checked behind check/shared/brakes.lua: its lines, and the shared file's,
-- are named as written.
local ticks = 0
function Think()
  ticks = ticks + 1
  SendMessage(Brakes.report())
  if ticks == 2 then Brakes.force(nil) end
end
