-- What the development mode wrote to stderr, for the hosts of tests/dev that check it in a table
-- of cases while they run.
local M = {}

-- The lines of `file`, each through `rewrite` when it is given.
function M.lines(file, rewrite)
  local f = assert(io.open(file, "rb"))
  local lines = {}
  for line in f:lines() do lines[#lines + 1] = rewrite and rewrite(line) or line end
  f:close()
  return lines
end

-- How many of `lines` are `text`, or, given a function, that it is true of.
function M.count(lines, text)
  local n = 0
  for _, line in ipairs(lines) do
    if line == text or (type(text) == "function" and text(line)) then n = n + 1 end
  end
  return n
end

return M
