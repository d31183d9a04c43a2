-- Each Think waits, busy, for TRAIN_ID milliseconds of the clock.
local wait = TRAIN_ID / 1000

function Think()
  local start = SysTime()
  while SysTime() - start < wait do
  end
end
