-- Userdata that merely look like messages: a script can give any userdata the message metatable
-- (debug.setmetatable), or replace a message's own. None of them is taken for a message by a
-- method or by SendMessage, on the host or in a train: each call raises the argument error of
-- any wrong type and touches no memory (the sanitizer builds would see it). And finalisers that
-- run while a state makes its message metatable leave every message of the state usable.

-- Run first, while the host state has no message metatable yet. The collector runs a whole
-- cycle at every allocation; each finaliser leaves a new dead proxy behind, so one finaliser
-- runs at each allocation of the CreateMessage below: the first before the metatable is begun,
-- the rest while it is filled, each making a message of its own. Every message made so must
-- share the one metatable and stay usable; their bytes are freed (the leak checker sees it).
local REENTRY = [[
local create = ...
local made, depth, done = {}, 0, false
local function arm()
  local p = newproxy(true)
  getmetatable(p).__gc = function()
    if done then return end  -- a message made while the state closes would never be finalised
    depth = depth + 1
    if depth > 1 then made[#made + 1] = create(100) end
    arm()
  end
end
collectgarbage()
local pause, stepmul = collectgarbage("setpause", 0), collectgarbage("setstepmul", 1000000)
arm()
collectgarbage("restart")
local m = create(100)
done = true
collectgarbage("setpause", pause)
collectgarbage("setstepmul", stepmul)
local refused = 0
for _, x in ipairs(made) do
  if getmetatable(x) ~= getmetatable(m) or not pcall(x.WriteData, x, "usable") then
    refused = refused + 1
  end
end
return #made, refused
]]

do
  local made, refused = assert(loadstring(REENTRY))(Drezinator.CreateMessage)
  assert(made >= 5, "finalisers made only " .. made .. " messages inside CreateMessage")
  assert(refused == 0, refused .. " of " .. made .. " messages made by finalisers are refused")
end

local T = require "testlib"
local D = Drezinator

-- Gives every forgery the checks; returns "ok" or what went wrong first. `send(value)` sends a
-- value as the side's SendMessage does, `extra` names more forgeries of the side.
local FORGERIES = [=[
local send, extra = ...
local mt = getmetatable(CreateMessage(8))
local calls = {
  { "ReadData", 64 }, { "WriteData", string.rep("x", 4096) }, { "Tell" }, { "Seek", 1 },
  { "ReadInt8" }, { "ReadInt16" }, { "ReadInt32" }, { "ReadUInt8" }, { "ReadUInt16" },
  { "ReadUInt32" }, { "ReadFloat" }, { "WriteInt8", 1 }, { "WriteInt16", 1 },
  { "WriteInt32", 1 }, { "WriteUInt8", 1 }, { "WriteUInt16", 1 }, { "WriteUInt32", 1 },
  { "WriteFloat", 1 }, { "__gc" },
}
local expected = "bad argument #1 to '%?' %(msgts expected, got userdata%)"
local function refused(what, f, ...)
  local ok, err = pcall(f, ...)
  if ok then return what .. ": accepted" end
  if not tostring(err):find(expected) then return what .. ": " .. tostring(err) end
end
local devnull = io.open("/dev/null", "w")
local replaced = CreateMessage(8)
local copy = {}
for k, v in pairs(mt) do copy[k] = v end
copy.__index = copy
local forged = {
  { "a 0-byte proxy", newproxy() },
  { "a file handle", devnull },
  { "a message with a copy of the metatable", replaced, copy },
}
for _, e in ipairs(extra or {}) do forged[#forged + 1] = e end
local result = "ok"
for _, f in ipairs(forged) do
  local name, value = f[1], f[2]
  local own = debug.getmetatable(value)
  debug.setmetatable(value, f[3] or mt)
  for _, c in ipairs(calls) do
    local wrong = (c[1] ~= "__gc" or not f[3]) and refused(name .. " " .. c[1], mt[c[1]], value, c[2])
    if not wrong and c[1] ~= "__gc" then wrong = refused(name .. " :" .. c[1], value[c[1]], value, c[2]) end
    if wrong and result == "ok" then result = wrong end
  end
  local wrong = refused(name .. " SendMessage", send, value)
  if wrong and result == "ok" then result = wrong end
  debug.setmetatable(value, own)
end
devnull:close()
-- The same message, with its own metatable back, is a message again. The finaliser takes a
-- message whatever its metatable, as the collector calls it: its bytes are freed.
debug.setmetatable(replaced, mt)
replaced:WriteData("abc")
replaced:Seek(0)
if result == "ok" and replaced:ReadData(3) ~= "abc" then result = "the message is refused" end
debug.setmetatable(replaced, copy)
mt.__gc(replaced)
debug.setmetatable(replaced, mt)
if result == "ok" and replaced:ReadData(1) ~= nil then result = "the finaliser kept the bytes" end
-- A message without a metatable is refused by the methods reached through another one.
local bare = CreateMessage(8)
debug.setmetatable(bare, nil)
local wrong = refused("a message without a metatable", mt.WriteData, bare, "abc")
if wrong and result == "ok" then result = wrong end
debug.setmetatable(bare, mt)  -- or it is never finalised and its bytes stay
return result
]=]

-- The host.
do
  local id = T.unique_id()
  D.InitializeTrain(id, "function Think() end")
  local check = assert(loadstring(FORGERIES))
  setfenv(check, setmetatable({ CreateMessage = D.CreateMessage }, { __index = _G }))
  T.eq(check(function(value) return D.SendMessage(value, id) end), "ok", "forgeries on the host")
  D.DeinitializeTrain(id)
end

-- A train, where a holder (the userdata of SendMessage's upvalue) is a forgery too; and the
-- finalisers of a fresh worker state.
do
  local id = T.unique_id()
  D.InitializeTrain(id, T.WORKER_PRELUDE .. string.format([[
local made, refused = assert(loadstring(%q))(CreateMessage)
local holder = select(2, debug.getupvalue(SendMessage, 1))
local result = assert(loadstring(%q))(SendMessage, { { "a holder", holder } })
report(join(" ", made >= 5, refused, result))
]], REENTRY, FORGERIES))
  T.eq(T.next_message(id, "the train's checks"), "true 0 ok", "forgeries and finalisers in a train")
  D.DeinitializeTrain(id)
end

T.done()
