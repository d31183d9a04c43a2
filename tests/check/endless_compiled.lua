-- Think never returns from its second call: a loop the JIT compiles.
local calls = 0
function Think()
  calls = calls + 1
  while calls > 1 do end
end
