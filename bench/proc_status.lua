-- Readings of /proc/self/status for the benchmark scripts, which require it from beside them.
local M = {}

-- The threads of this process.
function M.threads()
  for line in io.lines("/proc/self/status") do
    local n = line:match("^Threads:%s*(%d+)")
    if n then return tonumber(n) end
  end
end

return M
