-- Think never returns from its second call, in a loop the interpreter runs: the JIT is off, so
-- the think limit's hook sees the line.
jit.off()
local calls = 0
function Think()
  calls = calls + 1
  while calls > 1 do end
end
