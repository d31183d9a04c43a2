-- Memory that live messages hold: 2,000 messages of each size one byte past a power of two,
-- 1 KiB + 1 to 64 KiB + 1, take at most a quarter more than their size, plus 256 bytes each for
-- the message object and the allocator's own bookkeeping, of address space (VmData) once made
-- and of resident memory (VmRSS) once every byte is written. Each size is measured in a child
-- host of its own, so that no size finds the memory that another freed.
local T = require "testlib"

local COUNT = 2000
local SLACK = 256

local status_bytes = T.status_bytes

local mode, size_arg = ...
if mode == "measure" then
  -- The child: everything the Lua heap needs is made before the first reading, and the
  -- collector is stopped, so that what grows is the messages alone.
  local size = assert(tonumber(size_arg))
  local create = Drezinator.CreateMessage
  local payload = string.rep("x", size)
  local held = {}
  for i = 1, COUNT do held[i] = false end
  collectgarbage()
  collectgarbage()
  collectgarbage("stop")
  local data0, rss0 = status_bytes("VmData"), status_bytes("VmRSS")
  for i = 1, COUNT do held[i] = create(size) end
  local data1 = status_bytes("VmData")
  for i = 1, COUNT do held[i]:WriteData(payload) end
  local rss1 = status_bytes("VmRSS")
  T.eq(held[COUNT]:Tell(), size, "every byte written")
  print(string.format("data %.0f", (data1 - data0) / COUNT))
  print(string.format("rss %.0f", (rss1 - rss0) / COUNT))
  return
end

if Host.Sanitizer == "address" then
  -- Its allocator pads each block with red zones and keeps freed blocks in quarantine.
  print("skip: AddressSanitizer's allocator decides what a block takes")
  T.done()
  return
end
-- ThreadSanitizer's allocator is its own too, with size classes of its own no more than a
-- quarter apart, so address space is checked there; but the shadow memory of each written byte
-- is resident as well.
local check_resident = Host.Sanitizer == nil
if not check_resident then
  print("resident memory not checked: " .. Host.Sanitizer .. " sanitizer's shadow of written bytes")
end
-- With transparent huge pages always on, the heap grows resident by 2 MiB at a time.
if T.read_file("/sys/kernel/mm/transparent_hugepage/enabled"):find("[always]", 1, true) then
  check_resident = false
  print("resident memory not checked: transparent huge pages are always on")
end

local function measure(size)
  local p = assert(io.popen(T.child_host_command(arg[0], "measure " .. size) .. " 2>&1"))
  local text = p:read("*a")
  p:close()
  local data, rss = text:match("data (%d+)"), text:match("rss (%d+)")
  T.check(data and rss, "child host for " .. size .. " bytes: " .. text)
  return tonumber(data), tonumber(rss)
end

local failures = {}
for shift = 10, 16 do
  local size = 2 ^ shift + 1
  local limit = 1.25 * size + SLACK
  local data, rss = measure(size)
  print(string.format("%6d bytes: %6d address space, %6d resident per message (limit %.0f)",
    size, data, rss, limit))
  if data > limit then
    failures[#failures + 1] = string.format("%d bytes: %d of address space", size, data)
  end
  if check_resident and rss > limit then
    failures[#failures + 1] = string.format("%d bytes: %d resident", size, rss)
  end
end
T.check(#failures == 0, "per message, over 1.25x the size + " .. SLACK .. ": "
  .. table.concat(failures, "; "))

T.done()
