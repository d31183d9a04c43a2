-- Messages between the host and train workers: order and exactly-once delivery both ways, what
-- a received buffer holds, emptied senders, ids without a train, argument errors, trains that
-- stopped or failed, re-registered ids, a queue nobody reads, and worker ends released early.
local T = require "testlib"

local D = Drezinator
D.SetFPSSimulation(2)

local count, pack = T.count, T.pack

-- Put in front of every worker script, after testlib's prelude. say(...) sends its arguments,
-- joined by spaces, as one message; it looks SendMessage up at each call, so it keeps no
-- reference of its own. note() is the way out for a worker that has given up its sending end:
-- a file that appears whole.
local PRELUDE = T.WORKER_PRELUDE .. [[
local function say(...) report(join(" ", ...)) end
local function size_of(m)
  local at = m:Tell()
  m:Seek(2147483647)
  local size = m:Tell()
  m:Seek(at)
  return size
end
local function note(path, text)
  local f = assert(io.open(path .. ".part", "wb"))
  f:write(text)
  f:close()
  assert(os.rename(path .. ".part", path .. ".done"))
end
]]

-- Answers each message received with "seq results position size|contents": its number in the
-- order received, how many values RecvMessage gave, and what the buffer held on arrival.
local ECHO = [[
local seq = 0
function Think()
  while true do
    local r = pack(RecvMessage())
    if r.n == 0 then return end
    local m = r[1]
    seq = seq + 1
    local at, size = m:Tell(), size_of(m)
    m:Seek(0)
    local contents = m:ReadData(-1) or "<emptied>"
    local header = string.format("%d %d %d %d|", seq, r.n, at, size)
    local reply = CreateMessage(#header + #contents)
    reply:WriteData(header .. contents)
    SendMessage(reply)
  end
end
]]

local start, stop_all = T.trains(PRELUDE)

local function recv(id, what)
  return T.wait_until(function() return D.RecvMessage(id) end, what or "a message")
end

-- Contents of the next message, read from where it arrived.
local function recv_text(id, what)
  return recv(id, what):ReadData(-1)
end

-- The next report of an echo worker.
local function echoed(id)
  local s = recv_text(id, "an echo")
  local seq, results, at, size, contents = s:match("^(%d+) (%d+) (%d+) (%d+)|(.*)$")
  T.check(seq, "malformed echo " .. s)
  return { seq = tonumber(seq), results = tonumber(results), position = tonumber(at),
           size = tonumber(size), contents = contents }
end

local function expect_nothing(id, what)
  T.eq(count(D.RecvMessage(id)), 0, what or "no further message")
end

-- A sent buffer: every method but Tell returns nothing and changes nothing.
local function check_emptied(m, position, what)
  T.eq(m:Tell(), position, what .. ": Tell keeps the position at the send")
  T.eq(count(m:ReadData(-1)), 0, what .. ": ReadData")
  T.eq(count(m:ReadUInt8()), 0, what .. ": ReadUInt8")
  m:WriteUInt8(1)
  m:WriteData("x")
  m:Seek(0)
  T.eq(m:Tell(), position, what .. ": writes and Seek change nothing")
end

-- Values published with UpdateThink only grow, so a worker waiting for one of them ignores
-- those of earlier tests.
local signal = 0
local function next_signal()
  signal = signal + 1
  return signal
end

local function temp_note()
  local base = os.tmpname()
  return base, function(what)
    local text = T.wait_until(function()
      local f = io.open(base .. ".done", "rb")
      if not f then return nil end
      local s = f:read("*a")
      f:close()
      return s
    end, what)
    os.remove(base)
    os.remove(base .. ".done")
    return text
  end
end

-- First, while no train has ever been registered: nothing to receive, and a sent buffer is
-- emptied all the same.
do
  local id = T.unique_id()
  T.eq(count(D.RecvMessage(id)), 0, "receive before any train")
  local m = T.text_message("abc", 8)
  T.eq(count(D.SendMessage(m, id)), 0, "send before any train")
  check_emptied(m, 3, "sent before any train")
  T.eq(count(D.RecvMessage(id)), 0, "receive after a send before any train")
end

-- Fifty numbered messages there and back: each reaches the worker once, in order, and each
-- answer comes back once, in order; after the closing message nothing more arrives. This worker
-- leaves its ends to be released by their holders as its state closes.
do
  local id = start(ECHO)
  for i = 1, 50 do D.SendMessage(T.text_message(tostring(i)), id) end
  for i = 1, 50 do
    local e = echoed(id)
    T.eq(e.seq, i, "order of arrival at the worker")
    T.eq(e.contents, tostring(i), "order of the answers")
  end
  D.SendMessage(T.text_message("end"), id)
  local e = echoed(id)
  T.eq(e.seq, 51, "the closing message is the 51st the worker got")
  T.eq(e.contents, "end")
  expect_nothing(id, "after the last answer")
  stop_all()
end

-- What arrives is the whole buffer as created, at position 0, whatever the sender wrote and
-- wherever it left the position; never-written bytes arrive as zeros; a size-0 buffer arrives
-- as a present buffer.
do
  local id = start(ECHO)
  local cases = {
    {12, function(m) m:Seek(3); m:WriteData("abc") end, 6, "\0\0\0abc\0\0\0\0\0\0"},
    {1, function() end, 0, "\0"},
    {5, function(m) m:WriteUInt32(3735928559) end, 4, "\239\190\173\222\0"},
    {300, function(m) m:Seek(299); m:WriteData("\255") end, 300, string.rep("\0", 299) .. "\255"},
    {9, function(m) m:WriteData("abcdefgh"); m:Seek(2) end, 2, "abcdefgh\0"},
    {0, function(m) m:WriteData("x") end, 0, ""},
  }
  for i, c in ipairs(cases) do
    local size, fill, position, expected = c[1], c[2], c[3], c[4]
    local what = "case " .. i .. " (size " .. size .. ")"
    local m = D.CreateMessage(size)
    fill(m)
    T.eq(m:Tell(), position, what .. ": position before the send")
    T.eq(count(D.SendMessage(m, id)), 0, what .. ": send results")
    check_emptied(m, position, what)
    local e = echoed(id)
    T.eq(e.seq, i, what .. ": arrived once, in order")
    T.eq(e.results, 1, what .. ": RecvMessage gave one value")
    T.eq(e.position, 0, what .. ": position on arrival")
    T.eq(e.size, size, what .. ": size on arrival")
    T.eq(T.hex(e.contents), T.hex(expected), what .. ": contents on arrival")
  end
  expect_nothing(id)
  stop_all()
end

-- The same from a worker: a partly written buffer, a size-0 buffer, and one buffer sent twice
-- (once with an extra argument), which arrives once and is left emptied in the worker.
do
  local id = start([[
    local a = CreateMessage(10)
    a:Seek(4)
    a:WriteUInt16(258)
    SendMessage(a)
    SendMessage(CreateMessage(0))
    local d = CreateMessage(3)
    d:WriteData("one")
    SendMessage(d)
    SendMessage(d, 5)
    say("emptied", d:Tell(), count(d:ReadData(-1)), count(d:ReadUInt8()), count(SendMessage(d)))
  ]])
  local a = recv(id, "the partly written buffer")
  T.eq(a:Tell(), 0, "position on arrival")
  T.eq(T.hex(a:ReadData(-1)), T.hex("\0\0\0\0\2\1\0\0\0\0"), "all ten bytes arrive")
  local z = T.wait_until(function()
    local r = pack(D.RecvMessage(id))
    if r.n > 0 then return r end
  end, "the size-0 buffer")
  T.eq(z.n, 1, "a size-0 buffer is one result")
  T.eq(type(z[1]), "userdata")
  T.eq(z[1]:Tell(), 0)
  T.eq(z[1]:ReadData(10), "", "a size-0 buffer arrives present, not emptied")
  T.eq(recv_text(id), "one")
  T.eq(recv_text(id), "emptied 3 0 0 0", "the second send did nothing")
  expect_nothing(id, "one message per buffer")
  stop_all()
end

-- The host sends one buffer twice: the second call does nothing.
do
  local id = start(ECHO)
  local m = T.text_message("twice")
  D.SendMessage(m, id)
  T.eq(count(D.SendMessage(m, id)), 0, "second send results")
  check_emptied(m, 5, "sent twice")
  D.SendMessage(T.text_message("end"), id)
  local first, second = echoed(id), echoed(id)
  T.eq(first.contents, "twice")
  T.eq(second.seq, 2, "the buffer sent twice arrived once")
  T.eq(second.contents, "end")
  expect_nothing(id)
  stop_all()
end

-- An id without a train: the buffer is emptied without an error, and nothing arrives, neither
-- for that id nor at a train that runs meanwhile.
do
  local id = start(ECHO)
  local nobody = T.unique_id()
  local m = T.text_message("lost", 6)
  T.eq(count(D.SendMessage(m, nobody)), 0, "send to an id without a train")
  check_emptied(m, 4, "sent to an id without a train")
  T.eq(count(D.RecvMessage(nobody)), 0, "receive from an id without a train")
  D.SendMessage(T.text_message("marker"), id)
  local e = echoed(id)
  T.eq(e.seq, 1, "the running train got nothing else")
  T.eq(e.contents, "marker")
  expect_nothing(id)
  expect_nothing(nobody)
  stop_all()
end

-- Wrong arguments raise the standard errors before anything is taken: the buffer keeps its
-- bytes and position and can still be sent, here with an id given as a numeric string.
do
  local id = start(ECHO)
  local m = T.text_message("keep", 6)
  local other = io.stdout
  local errors = {
    {"bad argument #2", D.SendMessage, m, "not a number"},
    {"bad argument #2", D.SendMessage, m},
    {"bad argument #2", D.SendMessage, m, {}},
    {"bad argument #1", D.SendMessage, nil, id},
    {"bad argument #1", D.SendMessage, "keep", id},
    {"bad argument #1", D.SendMessage, other, id},
    {"bad argument #1", D.SendMessage, {}, "not a number"},
    {"bad argument #1", D.RecvMessage},
    {"bad argument #1", D.RecvMessage, "not a number"},
    {"bad argument #1", D.RecvMessage, {}},
  }
  for _, e in ipairs(errors) do T.checkerror(e[1], e[2], unpack(e, 3)) end
  T.eq(m:Tell(), 4, "position after the failed sends")
  m:Seek(0)
  T.eq(T.hex(m:ReadData(-1)), T.hex("keep\0\0"), "bytes after the failed sends")
  m:Seek(1)
  D.SendMessage(m, tostring(id))
  check_emptied(m, 1, "sent after the failed sends")
  local e = echoed(id)
  T.eq(e.seq, 1, "nothing arrived from the failed sends")
  T.eq(T.hex(e.contents), T.hex("keep\0\0"))
  expect_nothing(id)
  stop_all()
end

-- Three messages each way arrive in order over three receives; a fourth receive gives nothing.
do
  local id = start([[
    say("1") say("2") say("3")
    local got, reported = {}, false
    function Think()
      while #got < 3 do
        local m = RecvMessage()
        if not m then return end
        got[#got + 1] = m:ReadData(-1)
      end
      if not reported then
        reported = true
        say(table.concat(got, ","), count(RecvMessage()))
      end
    end
  ]])
  for _, name in ipairs({"a", "b", "c"}) do D.SendMessage(T.text_message(name), id) end
  T.eq(recv_text(id), "1")
  T.eq(recv_text(id), "2")
  T.eq(recv_text(id), "3")
  T.eq(recv_text(id), "a,b,c 0", "the worker's three receives and its fourth")
  expect_nothing(id, "the host's fourth receive")
  stop_all()
end

-- A worker whose script failed after sending two messages: the host still gets those two, then
-- nothing, and a buffer sent to it is emptied without an error. A value kept in the registry
-- notes the closing of the worker's state, so that the host sends only once the worker is gone.
do
  local path, read_note = temp_note()
  local id = start(string.format([[
    local closing = newproxy(true)
    getmetatable(closing).__gc = function() note(%q, "closed") end
    debug.getregistry()[closing] = true
    say("one")
    say("two")
    error("the script gives up")
  ]], path))
  T.eq(read_note("the failed worker to close its state"), "closed")
  T.eq(recv_text(id), "one")
  T.eq(recv_text(id), "two")
  expect_nothing(id)
  local m = T.text_message("late")
  T.eq(count(D.SendMessage(m, id)), 0, "send to a failed worker")
  check_emptied(m, 4, "sent to a failed worker")
  expect_nothing(id)
  stop_all()
end

-- After DeinitializeTrain nothing the old worker sent is returned, a send to the id is
-- discarded, and a train registered again under the id starts with empty channels both ways.
do
  local path, read_note = temp_note()
  local id = start(string.format([[
    for i = 1, 5 do say("old" .. i) end
    note(%q, "sent")
  ]], path))
  T.eq(read_note("the old worker's sends"), "sent")
  T.eq(recv_text(id), "old1")
  for i = 1, 3 do D.SendMessage(T.text_message("stale" .. i), id) end
  D.DeinitializeTrain(id)  -- four of the old worker's messages are still queued
  expect_nothing(id, "after DeinitializeTrain")
  local m = T.text_message("gone")
  D.SendMessage(m, id)
  check_emptied(m, 4, "sent after DeinitializeTrain")
  start([[
    say("new")
    local got = {}
    function Think()
      while true do
        local m = RecvMessage()
        if not m then return end
        got[#got + 1] = m:ReadData(-1)
        if got[#got] == "fresh" then say("got " .. table.concat(got, ",")) end
      end
    end
  ]], id)
  T.eq(recv_text(id), "new", "the first message of the new train")
  D.SendMessage(T.text_message("fresh"), id)
  T.eq(recv_text(id), "got fresh", "the new train got nothing sent to the old one")
  expect_nothing(id)
  stop_all()
end

-- A buffer received on the host goes on to another train as it is; the forwarding buffer is
-- emptied. The bouncer passes extra arguments to RecvMessage and SendMessage, which ignore them,
-- and moves the position before it sends back, which the receiver must not see.
do
  local bouncer = start([[
    function Think()
      while true do
        local m = RecvMessage(5, "extra")
        if not m then return end
        m:Seek(1)
        SendMessage(m, 5, {})
      end
    end
  ]])
  local echo = start(ECHO)
  D.SendMessage(T.text_message("fwd", 8), bouncer)
  local r = recv(bouncer, "the bounced buffer")
  T.eq(r:Tell(), 0, "position of the bounced buffer")
  T.eq(T.hex(r:ReadData(2)), T.hex("fw"))
  D.SendMessage(r, echo)
  check_emptied(r, 2, "forwarded")
  local e = echoed(echo)
  T.eq(e.size, 8)
  T.eq(T.hex(e.contents), T.hex("fwd\0\0\0\0\0"), "forwarded contents")
  expect_nothing(bouncer)
  expect_nothing(echo)
  stop_all()
end

-- A worker that never created a buffer: its first received buffer has the state's complete
-- message metatable, which CreateMessage then shares.
do
  local id = start([[
    local names = {
      "ReadData", "WriteData", "ReadInt8", "ReadInt16", "ReadInt32", "WriteInt8", "WriteInt16",
      "WriteInt32", "ReadUInt8", "ReadUInt16", "ReadUInt32", "WriteUInt8", "WriteUInt16",
      "WriteUInt32", "ReadFloat", "WriteFloat", "Tell", "Seek",
    }
    function Think()
      local m = RecvMessage()
      if not m then return end
      local mt = getmetatable(m)
      local missing, fields = {}, 0
      for _, name in ipairs(names) do
        if type(m[name]) ~= "function" then missing[#missing + 1] = name end
      end
      for _ in pairs(mt) do fields = fields + 1 end
      say("missing=" .. table.concat(missing, ","), "fields=" .. fields,
          "index=" .. tostring(mt.__index == mt),
          "registered=" .. tostring(debug.getregistry().msgts == mt),
          "shared=" .. tostring(getmetatable(CreateMessage(1)) == mt),
          "value=" .. tostring(m:ReadUInt16()))
    end
  ]])
  local m = D.CreateMessage(3)
  m:WriteUInt16(4660)
  D.SendMessage(m, id)
  T.eq(recv_text(id), "missing= fields=20 index=true registered=true shared=true value=4660")
  stop_all()
end

-- A queue whose receiver does not read keeps everything: ten thousand messages wait until the
-- worker, told through UpdateThink, drains them all, in order.
do
  local total = 10000
  local go = next_signal()
  local id = start(string.format([[
    local total, go = %d, %d
    local n, first_wrong, reported = 0, nil, false
    function Think(t)
      if t < go or reported then return end
      while true do
        local m = RecvMessage()
        if not m then break end
        n = n + 1
        if m:ReadUInt32() ~= n and not first_wrong then first_wrong = n end
      end
      if n >= total then
        reported = true
        say(n, first_wrong, count(RecvMessage()))
      end
    end
  ]], total, go))
  for i = 1, total do
    local m = D.CreateMessage(5)
    m:WriteUInt32(i)
    D.SendMessage(m, id)
  end
  D.UpdateThink(go)
  T.eq(recv_text(id, "the drained count"), total .. " nil 0", "count, first out of order, rest")
  stop_all()
end

-- A worker calls its receiving end's finaliser itself, twice: its RecvMessage then returns
-- nothing, and what the host sends before or after is discarded quietly.
do
  local after = next_signal()
  local id = start(string.format([[
    local deadline = SysTime() + 20
    local first
    repeat first = RecvMessage() until first or SysTime() > deadline
    local function release()
      local _, holder = debug.getupvalue(RecvMessage, 1)
      local gc = getmetatable(holder).__gc
      return count(gc(holder)), count(gc(holder))
    end
    local r1, r2 = release()
    say("released", first and first:ReadData(-1), r1, r2, count(RecvMessage()),
        count(RecvMessage()))
    local done = false
    function Think(t)
      if t >= %d and not done then
        done = true
        say("after", count(RecvMessage()))
      end
    end
  ]], after))
  for i = 1, 3 do D.SendMessage(T.text_message("q" .. i), id) end
  T.eq(recv_text(id), "released q1 0 0 0 0")
  local m = T.text_message("late")
  T.eq(count(D.SendMessage(m, id)), 0, "send to a released receiver")
  check_emptied(m, 4, "sent to a released receiver")
  D.UpdateThink(after)
  T.eq(recv_text(id), "after 0")
  expect_nothing(id)
  stop_all()
end

-- A worker calls its sending end's finaliser itself, twice: SendMessage then takes and drops
-- what it is given without an error, and the host gets what was sent before, then nothing.
do
  local path, read_note = temp_note()
  local id = start(string.format([[
    say("before1")
    say("before2")
    local send = SendMessage
    local _, holder = debug.getupvalue(send, 1)
    local gc = getmetatable(holder).__gc
    local g1, g2 = count(gc(holder)), count(gc(holder))
    local m = CreateMessage(8)
    m:WriteData("late")
    local ok, results = pcall(function() return count(send(m)) end)
    note(%q, table.concat({g1, g2, tostring(ok), tostring(results), count(m:ReadData(-1)),
                           m:Tell()}, " "))
  ]], path))
  T.eq(recv_text(id), "before1")
  T.eq(recv_text(id), "before2")
  T.eq(read_note("the worker's note"), "0 0 true 0 0 4",
       "finaliser results, send after release: no error, no results, buffer emptied")
  expect_nothing(id)
  stop_all()
end

-- A worker drops every reference to SendMessage and collects: its sending end goes with the
-- holder, and the host gets what was sent before, then nothing.
do
  local path, read_note = temp_note()
  local id = start(string.format([[
    say("a")
    say("b")
    local weak = setmetatable({}, { __mode = "v" })
    local function grab() weak[1] = select(2, debug.getupvalue(SendMessage, 1)) end
    grab()
    local held = type(weak[1])
    SendMessage = nil
    collectgarbage()
    collectgarbage()
    note(%q, held .. " " .. tostring(weak[1] == nil))
  ]], path))
  T.eq(recv_text(id), "a")
  T.eq(recv_text(id), "b")
  T.eq(read_note("the worker's note"), "userdata true", "the holder was collected")
  expect_nothing(id)
  stop_all()
end

-- A finaliser run by RecvMessage's own allocation deinitializes the train being received from:
-- the receive gives nothing, and the waiting message goes with the train. The collector is made
-- to run a whole cycle at each allocation (pause 0; step multiplier 0, which sets no limit to
-- the work of a step): the cycle the call's allocation runs is the first that finds the proxy
-- dead, so the finaliser runs inside the call. Nothing allocates between the call and the end
-- of `inside`, so a finaliser run after the call would not count and the loop would try again.
-- It has to now and then: the collector may still leave the proxy to a later cycle for dozens of
-- tries, most often under ThreadSanitizer.
do
  local path, read_note = temp_note()
  local pause = collectgarbage("setpause", 0)
  local stepmul = collectgarbage("setstepmul", 0)
  local inside, fired, tries = false, false, 0
  -- The proxy lives in a frame of its own, so that no slot of the loop's frame keeps it.
  local function arm(id)
    local proxy = newproxy(true)
    getmetatable(proxy).__gc = function()
      if inside then
        D.DeinitializeTrain(id)
        fired = true
      end
    end
  end
  while not fired and tries < 1000 do
    tries = tries + 1
    os.remove(path)
    local id = start(string.format([[ say("waiting") note(%q, "sent") ]], path))
    read_note("the message sent")
    arm(id)
    inside = true
    local got = select("#", D.RecvMessage(id))  -- counted without an allocation of its own
    inside = false
    if fired then T.eq(got, 0, "a receive from the train its finaliser deinitialized") end
    D.DeinitializeTrain(id)
  end
  collectgarbage("setpause", pause)
  collectgarbage("setstepmul", stepmul)
  T.check(fired, "a finaliser ran inside RecvMessage in " .. tries .. " tries")
  os.remove(path)
  stop_all()
end

T.done()
