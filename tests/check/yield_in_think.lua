-- A sequence in a coroutine runs; a yield in Think itself has no coroutine to go back to.
local step = coroutine.wrap(function()
  while true do coroutine.yield() end
end)
function Think()
  step()
  coroutine.yield()
end
