-- Each Think waits, busy, for TRAIN_ID milliseconds of the clock; with a TRAIN_ID below 0 only
-- the first two ticks wait, for -TRAIN_ID milliseconds.
local wait = math.abs(TRAIN_ID) / 1000
local ticks = 0

function Think()
  ticks = ticks + 1
  if TRAIN_ID < 0 and ticks > 2 then return end
  local start = SysTime()
  while SysTime() - start < wait do
  end
end
