-- Functions given no value: tostring on tick 1 and math.abs on tick 3 by a refused read,
-- string.format on tick 2 by a function that returns nothing, which no hint is about.
local function nothing() end
local ticks = 0
function Think()
  ticks = ticks + 1
  local text
  if ticks == 1 then text = tostring(CreateMessage(2):ReadUInt16()) end
  if ticks == 2 then text = string.format("%d", nothing()) end
  if ticks == 3 then text = math.abs(CreateMessage(1):ReadUInt16()) end
  return text
end
