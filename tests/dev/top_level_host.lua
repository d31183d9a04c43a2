-- Trains whose top-level run never returns, for drezinator-host --dev --think-limit 0.3: a main
-- loop the interpreter runs (its line is told) and one the JIT compiles (its line is not). The
-- argument names the file that stderr goes to, to wait there for both reports.
local err_file = ...
local D = Drezinator

D.InitializeTrain(61, "jit.off()\nlocal n = 0\nwhile true do n = n + 1 end\nfunction Think() end\n")
D.InitializeTrain(62, "local n = 0\nwhile true do n = n + 1 end\nfunction Think() end\n")
D.InitializeTrain(63, "function Think() end\n")  -- ticks, beside them

local function reports()
  local f = assert(io.open(err_file, "rb"))
  local _, n = f:read("*a"):gsub("the top%-level run has not returned", "")
  f:close()
  return n
end

local deadline = Host.Time() + 60
function Frame()
  if reports() < 2 then
    assert(Host.Time() < deadline, "the top-level runs were not told")
    return
  end
  D.DeinitializeTrain(63)
  return false
end
