-- A train whose Think spends nine tenths of its time in one function and a tenth in another,
-- with the JIT compiler on.
assert(jit.status(), "the compiler is off")

local function heavy(n)
  local s = 0
  for i = 1, n do
    s = s + math.sin(i) * 0.5
  end
  return s
end

local function light(n)
  local s = 0
  for i = 1, n do
    s = s + math.sin(i) * 0.5
  end
  return s
end

function Think()
  heavy(450000)
  pcall(light, 50000) -- a caller of its own: light has no name then
end
