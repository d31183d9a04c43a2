-- Checks one train's profile files, BASE.folded and BASE.svg, run by the stand-in host:
--   check_profile.lua BASE [PATTERN=PERCENT...]
-- The folded stacks are well-formed; given shares, they hold enough samples, the stacks with a
-- frame that matches each Lua PATTERN hold that share of them within 10 points, and few samples
-- stop in Think itself (a train's samples taken while it slept would stop at Think's first line). The SVG is well-formed XML whose
-- boxes, one per frame of the stacks with a title naming it and its samples, are as wide as
-- their samples. Prints a line for each fault and raises an error (status 1) if there is one.
local base = ...
local faults = 0
local function fault(text)
  io.stderr:write(base, ": ", text, "\n")
  faults = faults + 1
end

local function read(path)
  local file = assert(io.open(path, "rb"))
  local text = file:read("*a")
  file:close()
  return text
end

-- The folded stacks: "frame;frame;frame count" lines.
local stacks, total = {}, 0
for line in read(base .. ".folded"):gmatch("[^\n]+") do
  local stack, count = line:match("^(.-) (%d+)$")
  if not stack or stack == "" or stack:find(";;", 1, true) then
    fault("not a folded line: " .. line)
  else
    local frames = {}
    for frame in stack:gmatch("[^;]+") do frames[#frames + 1] = frame end
    stacks[#stacks + 1] = { frames = frames, count = tonumber(count) }
    total = total + tonumber(count)
  end
end
local shares_given = select("#", ...) > 1
if shares_given and total < 50 then fault(("only %d samples"):format(total)) end

local function share(test)
  local samples = 0
  for _, stack in ipairs(stacks) do
    if test(stack.frames) then samples = samples + stack.count end
  end
  return total > 0 and 100 * samples / total or 0
end
for i = 2, select("#", ...) do
  local name, percent = select(i, ...):match("^(.+)=(%d+)$")
  local found = share(function(frames)
    for _, frame in ipairs(frames) do
      if frame:find(name) then return true end
    end
  end)
  print(("%s: %s %.1f%% of %d samples (%s%% wanted)"):format(base, name, found, total, percent))
  if math.abs(found - tonumber(percent)) > 10 then
    fault(("%s has %.1f%% of the samples, not %s%% within 10 points"):format(name, found, percent))
  end
end
local in_think = share(function(frames) return frames[#frames]:match("^Think %(") end)
if shares_given and in_think > 5 then fault(("%.1f%% of the samples stop in Think itself"):format(in_think)) end

-- A small XML reader: elements as { name, attributes, text, children }; raises on what is not
-- well-formed.
local entities = { amp = "&", lt = "<", gt = ">", quot = '"', apos = "'" }
local function decoded(text)
  assert(not text:find("<", 1, true), "a '<' in text or a value")
  return (text:gsub("&([^;]*);?", function(name)
    local code = name:match("^#(%d+)$") or name:match("^#x(%x+)$")
    if code then return "?" end
    return assert(entities[name], "an unknown entity or a bare '&': &" .. name)
  end))
end

local function parse(text)
  local at = 1
  local prolog = text:match("^<%?xml[^?]*%?>%s*()")
  if prolog then at = prolog end
  local root, open = nil, {}
  while at <= #text do
    local lt = text:find("<", at, true)
    local before = text:sub(at, (lt or #text + 1) - 1)
    if #open == 0 then
      assert(not before:find("%S"), "text outside the root element")
    else
      open[#open].text = open[#open].text .. decoded(before)
    end
    if not lt then break end
    local close_name, close_end = text:match("^</([%w:_-]+)%s*>()", lt)
    if close_name then
      local element = table.remove(open)
      assert(element and element.name == close_name, "a closing tag that matches none: " .. close_name)
      at = close_end
    else
      local name, after = text:match("^<([%w:_-]+)()", lt)
      assert(name, "a '<' that starts no tag at byte " .. lt)
      local element = { name = name, attributes = {}, text = "", children = {} }
      at = after
      while true do
        local attribute, value, next_at = text:match('^%s+([%w:_-]+)="([^"]*)"()', at)
        if not attribute then break end
        assert(element.attributes[attribute] == nil, "a repeated attribute: " .. attribute)
        element.attributes[attribute] = decoded(value)
        at = next_at
      end
      local ending, tag_end = text:match("^%s*(/?)>()", at)
      assert(ending, "a tag that does not end well at byte " .. at)
      at = tag_end
      local parent = open[#open]
      if parent then
        parent.children[#parent.children + 1] = element
      else
        assert(root == nil, "a second root element")
        root = element
      end
      if ending == "" then open[#open + 1] = element end
    end
  end
  assert(root and #open == 0, "elements left open")
  return root
end

local ok, svg = pcall(parse, read(base .. ".svg"))
if not ok then
  fault("the SVG is not well-formed XML: " .. tostring(svg))
else
  if svg.name ~= "svg" or svg.attributes.xmlns ~= "http://www.w3.org/2000/svg" then
    fault("the root element is not an SVG document")
  end
  -- Each box: a g with a title "NAME: N samples, ..." and a rect.
  local boxes = {}
  for _, g in ipairs(svg.children) do
    if g.name == "g" then
      local title, rect
      for _, child in ipairs(g.children) do
        if child.name == "title" then title = child.text end
        if child.name == "rect" then rect = child end
      end
      local name, samples = (title or ""):match("^(.*): (%d+) samples?, ")
      if not name or not rect then
        fault("a box without its title or its rect: " .. tostring(title))
      else
        boxes[#boxes + 1] = { name = name, samples = tonumber(samples), width = tonumber(rect.attributes.width) }
      end
    end
  end
  -- Every frame of the stacks has its box, with the samples of the stacks through it.
  local through = {}
  for _, stack in ipairs(stacks) do
    for _, frame in ipairs(stack.frames) do
      through[frame] = (through[frame] or 0) + stack.count
    end
  end
  local drawn = {}
  for _, box in ipairs(boxes) do drawn[box.name] = (drawn[box.name] or 0) + box.samples end
  for frame, samples in pairs(through) do
    if drawn[frame] ~= samples then
      fault(("the frame %s has %s samples in boxes, not %d"):format(frame, tostring(drawn[frame]), samples))
    end
  end
  -- The widths: one scale for every box, the whole as wide as the graph.
  local scale
  for _, box in ipairs(boxes) do
    if box.name == "all" then scale = box.width / box.samples end
  end
  if not scale or scale <= 0 then
    if total > 0 then fault("no box for the whole profile") end
  else
    for _, box in ipairs(boxes) do
      if math.abs(box.width - box.samples * scale) > 0.11 then
        fault(("the box of %s is %g wide for %d samples, not %g"):format(box.name, box.width, box.samples,
          box.samples * scale))
      end
    end
  end
end
if faults > 0 then error(faults .. " faults", 0) end
