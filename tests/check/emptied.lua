-- Every method of a message that a send has emptied does nothing; each is warned about once.
local m = CreateMessage(4)
SendMessage(m)
function Think()
  m:WriteData("x")
  m:Seek(0)
  assert(m:ReadData(1) == nil)
  assert(m:Tell() == 0)
end
