-- The top level fails before Think is set: no tick runs.
local tracks = { south = 1 }
local function track_number(name)
  return tracks[name] or error("no track named " .. name)
end
local start = track_number("north")
function Think() return start end
