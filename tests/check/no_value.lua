-- tostring and string.format given no value: on tick 1 by a refused read, on tick 2 by a
-- function that returns nothing, which no hint is about.
local function nothing() end
local ticks = 0
function Think()
  ticks = ticks + 1
  local text
  if ticks == 1 then text = tostring(CreateMessage(2):ReadUInt16()) end
  if ticks == 2 then text = string.format("%d", nothing()) end
  return text
end
