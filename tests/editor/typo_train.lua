-- A train script with a misspelt worker global and an assignment to a read-only one.
function Think()
  local m = CreateMessage(6)
  m:WriteUInt8(1)
  SendMesage(m)
  TRAIN_ID = 0
end
