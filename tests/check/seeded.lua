-- Seeds its random numbers with its id before it draws, and measures time with SysTime: nothing
-- to tell.
math.randomseed(TRAIN_ID)
function Think(_, elapsed)
  local t0 = SysTime()
  local roll = math.random(6)
  return roll, SysTime() - t0, elapsed
end
