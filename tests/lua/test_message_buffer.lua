-- Message buffers as host scripts see them: typed encodings byte for byte, the clamps of
-- ReadData, WriteData and Seek, size-0 and emptied buffers, argument errors, the metatable and
-- creation when memory runs out.
local T = require "testlib"

local create = Drezinator.CreateMessage

local function bytes(hex)
  return (hex:gsub("%s*(%x%x)%s*", function(h) return string.char(tonumber(h, 16)) end))
end

local count = T.count

-- The whole contents, whatever the position, which is left where it was.
local function contents(m)
  local at = m:Tell()
  m:Seek(0)
  local all = m:ReadData(-1)
  m:Seek(at)
  return all
end

-- Runs first, while this state has no message metatable yet: creation fails at each of its
-- allocations in turn, those that build the metatable included. Every failure must be a memory
-- error that leaves nothing allocated behind, and once creation gets through, the metatable
-- must be whole (checked further down).
local function create_while_allocations_fail()
  local failures, made = 0, nil
  for grants = 0, 1000 do
    Host.FailAllocations(grants)
    local ok, result = pcall(create, 16)
    Host.FailAllocations()
    if ok then
      made = result
      break
    end
    T.check(type(result) == "string" and result:find("not enough memory", 1, true),
            "memory error after " .. grants .. " allocations: " .. tostring(result))
    failures = failures + 1
  end
  T.check(failures > 0, "creation allocates")
  T.check(made ~= nil, "creation succeeds once allocations do")
  T.eq(T.hex(contents(made)), T.hex(string.rep("\0", 16)))
end
-- The trace compiler allocates as well; keep it out of the window in which allocations fail.
if jit then jit.off(create_while_allocations_fail, true) end
create_while_allocations_fail()

-- A size whose bytes cannot be had: the same memory error. An address-space limit makes calloc
-- fail; sanitizers reserve too much address space to run under one.
if Host.Sanitizer == nil and Host.LimitAddressSpace(512 * 1024 * 1024) then
  local ok, err = pcall(create, 2147483647)
  Host.LimitAddressSpace()
  T.check(not ok and tostring(err):find("not enough memory", 1, true),
          "huge buffer: " .. tostring(err))
end

-- Typed writes, each at position 0 of a buffer one byte longer than the value.
local inf, nan = math.huge, 0 / 0
local writes = {
  {"WriteUInt16", 258, "02 01"},
  {"WriteUInt8", 300, "FF"},
  {"WriteUInt8", -5, "00"},
  {"WriteUInt8", 255.9, "FF"},
  {"WriteUInt8", -0.5, "00"},
  {"WriteUInt8", inf, "FF"},
  {"WriteUInt8", -inf, "00"},
  {"WriteInt8", -1.9, "FF"},
  {"WriteInt8", 2.9, "02"},
  {"WriteInt8", -2.9, "FE"},
  {"WriteInt8", 127, "7F"},
  {"WriteInt8", 128, "7F"},
  {"WriteInt8", -128, "80"},
  {"WriteInt8", -129, "80"},
  {"WriteInt16", 1e5, "FF 7F"},
  {"WriteInt16", -1e5, "00 80"},
  {"WriteInt16", -1, "FF FF"},
  {"WriteInt16", 4660, "34 12"},
  {"WriteUInt16", 65536, "FF FF"},
  {"WriteUInt16", -1, "00 00"},
  {"WriteInt32", 7, "07 00 00 00"},
  {"WriteInt32", -1, "FF FF FF FF"},
  {"WriteInt32", inf, "FF FF FF 7F"},
  {"WriteInt32", -inf, "00 00 00 80"},
  {"WriteInt32", 2147483648, "FF FF FF 7F"},
  {"WriteInt32", -2147483648.9, "00 00 00 80"},
  {"WriteInt32", 305419896, "78 56 34 12"},
  {"WriteUInt32", -1, "00 00 00 00"},
  {"WriteUInt32", 1e10, "FF FF FF FF"},
  {"WriteUInt32", 4294967295.9, "FF FF FF FF"},
  {"WriteUInt32", 2147483648, "00 00 00 80"},
  {"WriteUInt32", 3735928559, "EF BE AD DE"},
  {"WriteInt8", nan, "00"},
  {"WriteInt16", nan, "00 00"},
  {"WriteInt32", nan, "00 00 00 00"},
  {"WriteUInt8", nan, "00"},
  {"WriteUInt16", nan, "00 00"},
  {"WriteUInt32", nan, "00 00 00 00"},
  {"WriteFloat", 0.1, "CD CC CC 3D"},
  {"WriteFloat", 1e39, "00 00 80 7F"},
  {"WriteFloat", -1e39, "00 00 80 FF"},
  {"WriteFloat", -2.5, "00 00 20 C0"},
  {"WriteFloat", 1 + 2 ^ -24, "00 00 80 3F"},      -- a tie, to even
  {"WriteFloat", 1 + 3 * 2 ^ -24, "02 00 80 3F"},  -- a tie, to even
  {"WriteFloat", "1.5", "00 00 C0 3F"},            -- a numeric string is a number
}
for _, c in ipairs(writes) do
  local method, value, expected = c[1], c[2], bytes(c[3])
  local what = method .. "(" .. tostring(value) .. ")"
  local m = create(#expected + 1)
  m:WriteData(string.rep("\170", #expected + 1))  -- so that stored zeros show
  m:Seek(0)
  T.eq(count(m[method](m, value)), 0, what .. " results")
  T.eq(m:Tell(), #expected, what .. " position")
  T.eq(T.hex(contents(m)), T.hex(expected .. "\170"), what)
end

-- NaN stays NaN in a single: all exponent bits set, some fraction bit set.
do
  local m = create(5)
  m:WriteFloat(nan)
  local b = contents(m)
  T.check(b:byte(4) % 128 == 127 and b:byte(3) >= 128, "NaN single " .. T.hex(b))
  T.check(b:byte(1) + b:byte(2) + b:byte(3) % 128 > 0, "NaN single " .. T.hex(b))
  m:Seek(0)
  local back = m:ReadFloat()
  T.check(back ~= back, "ReadFloat of a NaN")
end

-- Typed reads of given bytes: sign or zero extension, exact widening.
local reads = {
  {"ReadInt8", "FF", -1},
  {"ReadUInt8", "FF", 255},
  {"ReadInt8", "80", -128},
  {"ReadInt16", "00 80", -32768},
  {"ReadInt16", "FF 7F", 32767},
  {"ReadUInt16", "00 80", 32768},
  {"ReadUInt16", "02 01", 258},
  {"ReadInt32", "FF FF FF FF", -1},
  {"ReadUInt32", "FF FF FF FF", 4294967295},
  {"ReadInt32", "00 00 00 80", -2147483648},
  {"ReadUInt32", "00 00 00 80", 2147483648},
  {"ReadFloat", "CD CC CC 3D", 0.100000001490116119384765625},
  {"ReadFloat", "00 00 80 7F", inf},
  {"ReadFloat", "00 00 80 FF", -inf},
  {"ReadFloat", "01 00 00 00", 2 ^ -149},
}
for _, c in ipairs(reads) do
  local method, given, expected = c[1], bytes(c[2]), c[3]
  local m = create(#given + 1)
  m:WriteData(given)
  m:Seek(0)
  local value = m[method](m)
  T.eq(type(value), "number", method .. " " .. c[2])
  T.eq(value, expected, method .. " " .. c[2])
  T.eq(m:Tell(), #given, method .. " position")
end
do
  local m = create(5)
  m:WriteFloat(0.1)
  m:Seek(0)
  T.check(m:ReadFloat() ~= 0.1, "ReadFloat gives the single, not the double written")
  m:Seek(0)
  m:WriteInt8(-1.9)
  m:Seek(0)
  T.eq(m:ReadInt8(), -1)
  m:Seek(0)
  T.eq(m:ReadUInt8(), 255)
  m:Seek(0)
  m:WriteUInt32(1e10)
  m:Seek(0)
  T.eq(m:ReadUInt32(), 4294967295)
  m:Seek(0)
  T.eq(m:ReadInt32(), -1)
end

local typed = {
  {"ReadInt8", "WriteInt8", 1}, {"ReadInt16", "WriteInt16", 2}, {"ReadInt32", "WriteInt32", 4},
  {"ReadUInt8", "WriteUInt8", 1}, {"ReadUInt16", "WriteUInt16", 2},
  {"ReadUInt32", "WriteUInt32", 4}, {"ReadFloat", "WriteFloat", 4},
}

-- A typed access needs a byte to spare behind it: a buffer of n bytes refuses every n-byte
-- access, one of n + 1 bytes takes one.
for _, t in ipairs(typed) do
  local read, write, n = t[1], t[2], t[3]
  local tight = create(n)
  T.eq(count(tight[read](tight)), 0, read .. " in " .. n .. " bytes")
  tight[write](tight, 1)
  T.eq(tight:Tell(), 0, write .. " in " .. n .. " bytes")
  T.eq(T.hex(contents(tight)), T.hex(string.rep("\0", n)), write .. " in " .. n .. " bytes")
  local roomy = create(n + 1)
  roomy[write](roomy, 1)
  T.eq(roomy:Tell(), n, write .. " in " .. n + 1 .. " bytes")
  roomy:Seek(0)
  T.eq(roomy[read](roomy), 1, read .. " in " .. n + 1 .. " bytes")
  T.eq(count(roomy[read](roomy)), 0, "second " .. read .. " in " .. n + 1 .. " bytes")
  T.eq(roomy:Tell(), n)
end

do
  local m = create(4)
  T.eq(T.hex(m:ReadData(4)), T.hex("\0\0\0\0"), "new buffers are zero")
  m:Seek(0)
  m:WriteInt32(7)
  T.eq(m:Tell(), 0, "WriteInt32 in 4 bytes")

  m = create(5)
  m:WriteInt32(7)
  T.eq(m:Tell(), 4)
  T.eq(T.hex(contents(m)), T.hex(bytes("07 00 00 00 00")))
  m:Seek(0)
  T.eq(m:ReadInt32(), 7)
  T.eq(count(m:ReadInt32()), 0, "ReadInt32 at 4 of 5")
  T.eq(m:Tell(), 4)

  m = create(3)
  for _ = 1, 3 do m:WriteUInt8(1) end
  T.eq(m:Tell(), 2, "third WriteUInt8 refused")
  T.eq(T.hex(contents(m)), T.hex("\1\1\0"))

  m = create(3)
  m:WriteData("xyz")
  T.eq(m:Tell(), 3)
  m:Seek(2)
  T.eq(count(m:ReadUInt8()), 0, "ReadUInt8 of the last byte")
  T.eq(m:ReadData(1), "z")
  T.eq(m:Tell(), 3)

  m = create(4)
  m:WriteData("abcdef")
  T.eq(m:Tell(), 4)
  T.eq(contents(m), "abcd")

  m = create(10)
  m:WriteData("a\0b\0c")
  T.eq(m:Tell(), 5)
  m:WriteData(12.5)  -- a number is taken as its text
  T.eq(m:Tell(), 9)
  T.eq(T.hex(contents(m)), T.hex("a\0b\0c12.5\0"))
end

-- Seek and ReadData take their integers as unsigned 32-bit numbers and clamp them to the end.
do
  local seeks = {{2, 2}, {0, 0}, {10, 10}, {25, 10}, {-1, 10}, {-2147483648, 10}, {2147483647, 10}}
  local m = create(10)
  for _, c in ipairs(seeks) do
    m:Seek(5)
    T.eq(count(m:Seek(c[1])), 0)
    T.eq(m:Tell(), c[2], "Seek(" .. c[1] .. ")")
  end

  m:Seek(0)
  m:WriteData("0123456789")
  local reads_of_data = {
    -- start, count, expected
    {3, -1, "3456789"}, {3, 0, ""}, {3, 4, "3456"}, {3, 100, "3456789"},
    {10, 5, ""}, {0, -2147483648, "0123456789"}, {0, 2147483647, "0123456789"},
  }
  for _, c in ipairs(reads_of_data) do
    m:Seek(c[1])
    local got = m:ReadData(c[2])
    T.eq(got, c[3], "ReadData(" .. c[2] .. ") at " .. c[1])
    T.eq(m:Tell(), c[1] + #c[3])
  end
end

-- A buffer of size 0 is present but holds nothing; the finaliser leaves it so.
do
  local z = create(0)
  for round = 1, 2 do
    T.eq(z:Tell(), 0)
    T.eq(z:ReadData(10), "", "size 0 ReadData, round " .. round)
    for _, t in ipairs(typed) do
      T.eq(count(z[t[1]](z)), 0, "size 0 " .. t[1])
      z[t[2]](z, 1)
    end
    z:WriteData("abc")
    z:Seek(5)
    T.eq(z:Tell(), 0)
    T.eq(count(z:__gc()), 0)
  end
end

-- The finaliser, called by the script, empties a buffer: then every method but Tell returns
-- nothing and changes nothing, arguments are still checked, and later runs release nothing.
do
  local m = create(8)
  m:WriteUInt16(258)
  m:__gc()
  local calls = {
    {"ReadData", 4}, {"WriteData", "ab"}, {"Seek", 0},
  }
  for _, t in ipairs(typed) do
    calls[#calls + 1] = {t[1]}
    calls[#calls + 1] = {t[2], 1}
  end
  for round = 1, 2 do
    for _, c in ipairs(calls) do
      T.eq(count(m[c[1]](m, c[2])), 0, "emptied " .. c[1])
    end
    T.eq(m:Tell(), 2, "emptied buffers keep their position")
    T.checkerror("bad argument #2", m.ReadData, m, "x")
    T.checkerror("bad argument #2", m.WriteData, m, {})
    T.checkerror("bad argument #2", m.WriteInt8, m)
    T.checkerror("bad argument #2", m.Seek, m, false)
    T.checkerror("bad argument #1", m.Tell, {})
    m:__gc()
  end
end

-- Wrong arguments raise the standard error and leave the buffer as it was.
do
  local m = create(8)
  m:WriteData("abcdefgh")
  m:Seek(3)
  local other = io and io.stdout or newproxy(true)
  local errors = {
    {"bad argument #1", m.ReadInt8},  -- a dot instead of a colon
    {"bad argument #1", m.ReadInt8, {}},
    {"bad argument #1", m.ReadData, other, 1},
    {"bad argument #1", m.WriteUInt8, "x", "y"},  -- the first argument is checked first
    {"bad argument #1", m.Tell, 5},
    {"bad argument #1", m.__gc, other},
    {"bad argument #2", m.ReadData, m},
    {"bad argument #2", m.ReadData, m, "many"},
    {"bad argument #2", m.WriteData, m},
    {"bad argument #2", m.WriteData, m, true},
    {"bad argument #2", m.Seek, m},
    {"bad argument #2", m.Seek, m, {}},
    {"bad argument #1", create},
    {"bad argument #1", create, "big"},
    {"bad argument #1.*must not be negative", create, -1},
    {"bad argument #1.*must not be negative", create, -2147483648},
  }
  for _, t in ipairs(typed) do
    errors[#errors + 1] = {"bad argument #2", m[t[2]], m}
    errors[#errors + 1] = {"bad argument #2", m[t[2]], m, "one"}
    errors[#errors + 1] = {"bad argument #1", m[t[1]], other}
  end
  for _, e in ipairs(errors) do
    T.checkerror(e[1], e[2], unpack(e, 3))
  end
  -- Called with a dot, the method misses its buffer, and the message names the method.
  T.checkerror("bad argument #1 to 'ReadInt8'", function() m.ReadInt8() end)
  T.eq(m:Tell(), 3, "failed calls keep the position")
  T.eq(contents(m), "abcdefgh", "failed calls keep the bytes")
end

-- One metatable per state, its own __index, with exactly its twenty fields of C functions.
do
  local a, b = create(1), create(2)
  local mt = getmetatable(a)
  T.eq(type(a), "userdata")
  T.check(mt ~= nil and getmetatable(b) == mt, "two buffers share one metatable")
  if debug and debug.getregistry then
    T.check(debug.getregistry().msgts == mt, "the metatable is registered as msgts")
  end
  T.check(mt.__index == mt, "the metatable is its own __index")
  T.check(a.__index == mt and a.__gc == mt.__gc and a.Tell == mt.Tell, "indexing finds fields")
  T.eq(a.NoSuchMethod, nil)
  local names = {
    "__gc", "ReadData", "WriteData", "ReadInt8", "ReadInt16", "ReadInt32", "WriteInt8",
    "WriteInt16", "WriteInt32", "ReadUInt8", "ReadUInt16", "ReadUInt32", "WriteUInt8",
    "WriteUInt16", "WriteUInt32", "ReadFloat", "WriteFloat", "Tell", "Seek",
  }
  local fields = 0
  for _ in pairs(mt) do fields = fields + 1 end
  T.eq(fields, 20, "metatable fields")
  for _, name in ipairs(names) do
    local f = rawget(mt, name)
    T.eq(type(f), "function", name)
    if debug then
      T.eq(debug.getinfo(f, "S").what, "C", name)
      T.eq(debug.getupvalue(f, 1), nil, name .. " has no upvalues")
    end
  end
end

-- Buffers dropped in every state: some emptied by the script first, which the collector's run
-- of the finaliser must not release again.
do
  for i = 1, 200 do
    local m = create(i % 7 * 16)
    m:WriteInt32(i)
    if i % 3 == 0 then m:__gc() end
  end
  collectgarbage("collect")
  collectgarbage("collect")
end

T.done()
