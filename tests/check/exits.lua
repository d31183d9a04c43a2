-- Ends the whole process from its third tick, as it would end a server's.
local calls = 0
function Think()
  calls = calls + 1
  if calls == 3 then os.exit(0) end
end
