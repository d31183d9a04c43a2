-- Every name of the module's Lua surface (host table, worker globals, message methods), read
-- from a running module, is described in the definitions file and has an entry in the
-- reference, and the definitions name nothing the module lacks.
-- Run: drezinator-host check_coverage.lua DEFINITIONS REFERENCE
local definitions_path, reference_path = ...
local T = dofile(arg[0]:match("^(.*)/") .. "/../lua/testlib.lua")

local definitions = T.read_file(definitions_path)
local reference = T.read_file(reference_path)
T.check(#definitions > 0, "cannot read " .. tostring(definitions_path))
T.check(#reference > 0, "cannot read " .. tostring(reference_path))
T.check(loadstring(definitions, "=" .. definitions_path), "definitions do not compile")

local function sorted_keys(t)
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = k end
  table.sort(keys)
  return keys
end

-- Globals a worker has that a plain state lacks, sent by a train before it defines anything.
local function worker_globals()
  local id = 4242
  Drezinator.InitializeTrain(id, [[
    for name in pairs(_G) do
      local m = CreateMessage(#name)
      m:WriteData(name)
      SendMessage(m)
    end
    local m = CreateMessage(0)
    SendMessage(m)
  ]])
  local names = {}
  T.wait_until(function()
    while true do
      local m = Drezinator.RecvMessage(id)
      if not m then return false end
      local name = m:ReadData(-1)
      if name == "" then return true end
      names[name] = true
    end
  end, "the worker's globals")
  Drezinator.DeinitializeTrain(id)
  local own = {}
  for name in pairs(names) do
    if _G[name] == nil then own[name] = true end
  end
  own.loadstring = true -- replaced by the worker's own, text-only version
  return own
end

local message_names = getmetatable(Drezinator.CreateMessage(0))
local surfaces = {
  { what = "host function", names = Drezinator, decl = "function Drezinator%.NAME%(",
    field = "---@field NAME ", ref = "`Drezinator%.NAME" },
  { what = "message method", names = message_names, decl = "function Message:NAME%(",
    field = "---@field NAME ", ref = "`message[:.]NAME" },
  { what = "worker global", names = worker_globals(), decl = "\nfunction NAME%(",
    field = "\nNAME = ", ref = "`NAME" },
}

local missing = {}
for _, s in ipairs(surfaces) do
  for _, name in ipairs(sorted_keys(s.names)) do
    local escaped = name:gsub("%p", "%%%0")
    local decl = s.decl:gsub("NAME", escaped)
    local field = s.field:gsub("NAME", escaped)
    if not definitions:find(decl) and not definitions:find(field) then
      missing[#missing + 1] = string.format("%s %s: not in %s", s.what, name, definitions_path)
    end
    local ref = s.ref:gsub("NAME", escaped)
    if not reference:find("\n#+ [^\n]*" .. ref) then
      missing[#missing + 1] = string.format("%s %s: no heading in %s", s.what, name, reference_path)
    end
  end
  -- The other way round: declared, so it must exist.
  local pattern = s.decl:gsub("%%", ""):gsub("NAME%(", "([%%w_]+)%%(")
  for name in definitions:gmatch(pattern) do
    if s.names[name] == nil then
      missing[#missing + 1] = string.format("%s %s: declared but not in the module", s.what, name)
    end
  end
end
T.check(#missing == 0, "\n" .. table.concat(missing, "\n"))
print(string.format("coverage: %d host, %d message, %d worker names described",
  #sorted_keys(surfaces[1].names), #sorted_keys(surfaces[2].names), #sorted_keys(surfaces[3].names)))
