-- A main loop at the top level, as a standalone script would have: Think is never set, and no
-- tick runs. The JIT is off, so that the think limit's hook sees the line.
jit.off()
local position = 0
while true do position = position + 1 end
function Think() end
