-- Soak: many trains exchange messages both ways for a while, with random sizes from a header
-- alone up to 1 MiB (most small, some large), while the host and the workers now and then stop
-- draining their queues for a long stretch. Every message carries its sequence number, its
-- payload length and the FNV-1a checksum of its payload; each receiver counts missing,
-- duplicated, reordered, corrupted and unexpected messages, and every count must be zero.
--
-- SOAK_SEED=n replays the random choices of a run (sizes, payloads, stalls; thread timing
-- differs), SOAK_SECONDS=s sets how long messages flow (default 3), SOAK_TRAINS=n how many
-- trains (default 16). The seed is printed first.
--
-- Backlog bound: a sender keeps at most WINDOW (4 MiB) of payload unacknowledged per direction
-- of each train, or one message when that alone is larger; acknowledgements, sent at most once
-- per host loop or tick, are 20 bytes. So about 16 x 2 x 4 MiB = 128 MiB at most sit in the
-- queues, which a 32-bit process holds.
local T = require "testlib"

local D = Drezinator

-- Message layout and the bookkeeping of either side, run by the host and put in front of every
-- train's script.
local SHARED = [[
local bit = require "bit"
local bxor, lshift, tobit = bit.bxor, bit.lshift, bit.tobit
local byte = string.byte

local HEADER = 20           -- kind u8, seq u32, length u32, checksum u32, ack u32, 3 spare
local LARGEST = 1048576     -- the largest message, header included
local WINDOW = 4194304      -- payload bytes a sender may have unacknowledged
local DATA, ACK, FINAL, REPORT = 1, 2, 3, 4

-- FNV-1a over the string, as an unsigned 32-bit number. The multiplication by 16777619
-- (2^24 + 2^8 + 2^7 + 2^4 + 2^1 + 1) is made of shifts and wrapping sums, which the JIT keeps
-- in integer registers.
local function fnv1a(s)
  local h = tobit(2166136261)
  for i = 1, #s do
    h = bxor(h, byte(s, i))
    h = tobit(tobit(lshift(h, 24) + lshift(h, 8)) +
              tobit(tobit(lshift(h, 7) + lshift(h, 4)) + tobit(lshift(h, 1) + h)))
  end
  return h % 4294967296
end

-- A payload size, skewed: mostly a few bytes, sometimes kilobytes, now and then up to 1 MiB.
local function random_payload_size()
  local r = math.random()
  if r < 0.80 then return math.random(0, 64) end
  if r < 0.98 then return math.random(0, 16384) end
  return math.random(0, LARGEST - HEADER)
end

-- Payload bytes: a slice of a pattern made from the seed, at a random offset.
local function make_pattern(seed)
  math.randomseed(seed)
  local base = {}
  for i = 1, 4099 do base[i] = string.char(math.random(0, 255)) end
  local unit = table.concat(base)
  return string.rep(unit, math.ceil(LARGEST / #unit) + 1)
end

local function slice(pattern, length)
  local offset = math.random(0, 4098)
  return pattern:sub(offset + 1, offset + length)
end

-- One direction's sending side: sequence numbers and the payload bytes not yet acknowledged.
local function new_sender()
  local self = { next_seq = 0, inflight = 0, data_sent = 0, bytes_sent = 0, pending = {},
                 first = 1, last = 0 }
  function self.acknowledge(count)
    while self.first <= self.last and self.pending[self.first].seq < count do
      self.inflight = self.inflight - self.pending[self.first].size
      self.pending[self.first] = nil
      self.first = self.first + 1
    end
  end
  function self.may_send(size)
    return self.inflight == 0 or self.inflight + size <= WINDOW
  end
  -- A message of the kind with the payload; data counts against the window.
  function self.build(kind, payload, ack)
    local m = CreateMessage(HEADER + #payload)
    local seq = self.next_seq
    self.next_seq = seq + 1
    m:WriteUInt8(kind)
    m:WriteUInt32(seq)
    m:WriteUInt32(#payload)
    m:WriteUInt32(fnv1a(payload))
    m:WriteUInt32(ack)
    m:Seek(HEADER)
    m:WriteData(payload)
    if kind == DATA then
      self.last = self.last + 1
      self.pending[self.last] = { seq = seq, size = #payload }
      self.inflight = self.inflight + #payload
      self.data_sent = self.data_sent + 1
      self.bytes_sent = self.bytes_sent + #payload
    end
    return m
  end
  return self
end

-- One direction's receiving side. accept(m) checks a message and returns its kind, payload
-- and ack, or nothing when it was corrupted or seen before. `low` counts the sequence numbers
-- received without a gap: the acknowledgement to send back.
local function new_receiver()
  local self = { low = 0, highest = -1, seen = {}, distinct = 0, data = 0, bytes = 0,
                 duplicated = 0, reordered = 0, corrupted = 0 }
  function self.accept(m)
    m:Seek(2147483647)
    local size = m:Tell()
    m:Seek(0)
    local kind, seq, length, sum, ack =
      m:ReadUInt8(), m:ReadUInt32(), m:ReadUInt32(), m:ReadUInt32(), m:ReadUInt32()
    if size < HEADER or not ack or kind < DATA or kind > REPORT or length ~= size - HEADER then
      self.corrupted = self.corrupted + 1
      return
    end
    m:Seek(HEADER)
    local payload = m:ReadData(-1)
    if payload == nil or #payload ~= length or fnv1a(payload) ~= sum then
      self.corrupted = self.corrupted + 1
      return
    end
    if seq < self.low or self.seen[seq] then
      self.duplicated = self.duplicated + 1
      return
    end
    if seq < self.highest then self.reordered = self.reordered + 1 end
    if seq > self.highest then self.highest = seq end
    self.seen[seq] = true
    self.distinct = self.distinct + 1
    while self.seen[self.low] do
      self.seen[self.low] = nil
      self.low = self.low + 1
    end
    if kind == DATA then
      self.data = self.data + 1
      self.bytes = self.bytes + length
    end
    return kind, payload, ack
  end
  -- Once the peer says it sent `sent` messages: those never received, and any numbered beyond.
  function self.settle(sent)
    local missing, unexpected = sent - math.min(self.low, sent), 0
    for seq in pairs(self.seen) do
      if seq < sent then missing = missing - 1 else unexpected = unexpected + 1 end
    end
    if self.low > sent then unexpected = unexpected + self.low - sent end
    return missing, unexpected
  end
  return self
end

-- The counts a receiver reports, in one line.
local function tally(r, sent)
  local missing, unexpected = r.settle(sent)
  return string.format("%d %d %d %d %d %d %d", missing, r.duplicated, r.reordered, r.corrupted,
    unexpected, r.data, r.bytes)
end
]]

-- The train: drains its queue unless it is stalled, acknowledges, sends a random burst within
-- its window; on the host's final message it sends its report (its counts and how many
-- messages it sent) and falls silent.
local TRAIN = [[
local pattern = make_pattern(seed)
local out, inbox = new_sender(), new_receiver()
local acked = 0
local stalled, final_seen, reported = 0, nil, false

function Think()
  if stalled > 0 then
    stalled = stalled - 1
  else
    while not final_seen do
      local m = RecvMessage()
      if not m then break end
      local kind, payload, ack = inbox.accept(m)
      if kind then out.acknowledge(ack) end
      if kind == FINAL then final_seen = tonumber(payload) end
    end
    local r = math.random()
    if r < 0.004 then
      stalled = math.random(20, 400)  -- ticks without draining
    elseif r < 0.005 then
      local until_time = SysTime() + math.random() * 0.1  -- a slow tick
      while SysTime() < until_time do end
    end
  end
  if reported then return end
  if final_seen then
    reported = true
    local line = tally(inbox, final_seen) .. " " .. (out.next_seq + 1)
    SendMessage(out.build(REPORT, line, inbox.low))
    return
  end
  if inbox.low ~= acked then
    acked = inbox.low
    SendMessage(out.build(ACK, "", acked))
  end
  for _ = 1, math.random(0, 3) do
    local length = random_payload_size()
    if not out.may_send(length) then break end
    SendMessage(out.build(DATA, slice(pattern, length), inbox.low))
  end
end
]]

local seed = tonumber(os.getenv("SOAK_SEED") or "")
  or (os.time() * 7919 + math.floor(Host.Time() * 1e6)) % 2147483647
local seconds = tonumber(os.getenv("SOAK_SECONDS") or "") or 3
local train_count = tonumber(os.getenv("SOAK_TRAINS") or "") or 16
print(string.format("soak: seed %d, %g seconds, %d trains (replay with SOAK_SEED=%d)", seed,
  seconds, train_count, seed))

CreateMessage = D.CreateMessage  -- the shared chunk calls it by this name, as workers do
local S = assert(loadstring(SHARED .. [[
return { new_sender = new_sender, new_receiver = new_receiver, make_pattern = make_pattern,
         slice = slice, random_payload_size = random_payload_size, tally = tally,
         DATA = DATA, ACK = ACK, FINAL = FINAL, REPORT = REPORT }
]]))()

D.SetFPSSimulation(1)
T.wait_for_workers(0, "no workers before the soak")

local trains = {}
for i = 1, train_count do
  local id = T.unique_id()
  D.InitializeTrain(id, string.format("local seed = %d\n", seed + i) .. SHARED .. TRAIN)
  trains[i] = { id = id, out = S.new_sender(), inbox = S.new_receiver(), acked = 0 }
end
local pattern = S.make_pattern(seed)  -- also seeds the host's own choices

local started = Host.Time()
local finish_at = started + seconds
local finishing = false
local host_stalled_until = 0
local next_stall = started + math.random() * 0.8
local done = 0
local loops, stalls = 0, 0

-- Up to 16 of the messages train t has queued.
local function drain(t)
  for _ = 1, 16 do
    local m = D.RecvMessage(t.id)
    if not m then return end
    local kind, payload, ack = t.inbox.accept(m)
    if kind then t.out.acknowledge(ack) end
    if kind == S.REPORT then
      t.report = payload
      T.eq(select("#", D.RecvMessage(t.id)), 0, "nothing after the report of train " .. t.id)
      D.DeinitializeTrain(t.id)
      done = done + 1
      return
    end
  end
end

while done < train_count do
  local now = Host.Time()
  loops = loops + 1
  if not finishing and now >= finish_at then
    finishing = true
    for _, t in ipairs(trains) do
      -- The final tells the train how many messages it is sent, itself included.
      D.SendMessage(t.out.build(S.FINAL, tostring(t.out.next_seq + 1), t.inbox.low), t.id)
    end
  end
  T.check(now < finish_at + 60, "the trains' reports took longer than a minute")
  if now >= next_stall then
    host_stalled_until = now + 0.05 + math.random() * 0.35  -- the host stops draining
    next_stall = host_stalled_until + 0.2 + math.random() * 0.8
    stalls = stalls + 1
  end
  local stalled = now < host_stalled_until
  for _, t in ipairs(trains) do
    if not t.report then
      if not stalled then drain(t) end
      if not finishing and not t.report then
        if t.inbox.low ~= t.acked then
          t.acked = t.inbox.low
          D.SendMessage(t.out.build(S.ACK, "", t.acked), t.id)
        end
        for _ = 1, math.random(0, 6) do
          local length = S.random_payload_size()
          if not t.out.may_send(length) then break end
          D.SendMessage(t.out.build(S.DATA, S.slice(pattern, length), t.inbox.low), t.id)
        end
      end
    end
  end
  Host.Sleep(0.001)
end

-- Both directions of every train: counts from the host's receiver and from the train's report.
local names = { "missing", "duplicated", "reordered", "corrupted", "unexpected" }
local totals = { to_host = { 0, 0, 0, 0, 0, 0, 0 }, to_train = { 0, 0, 0, 0, 0, 0, 0 } }
for _, t in ipairs(trains) do
  local fields = {}
  for n in t.report:gmatch("%d+") do fields[#fields + 1] = tonumber(n) end
  T.eq(#fields, 8, "fields of the report of train " .. t.id .. ": " .. t.report)
  local train_sent = fields[8]
  local host_side = {}
  for n in S.tally(t.inbox, train_sent):gmatch("%d+") do host_side[#host_side + 1] = tonumber(n) end
  for k = 1, 7 do
    totals.to_train[k] = totals.to_train[k] + fields[k]
    totals.to_host[k] = totals.to_host[k] + host_side[k]
  end
  T.check(fields[6] > 0 and host_side[6] > 0, "train " .. t.id .. " exchanged data both ways")
end
local elapsed = Host.Time() - started
for _, direction in ipairs({ "to_train", "to_host" }) do
  local c = totals[direction]
  print(string.format("soak %-8s %d data messages, %.1f MiB; missing %d, duplicated %d, " ..
    "reordered %d, corrupted %d, unexpected %d", direction, c[6], c[7] / 1048576, c[1], c[2],
    c[3], c[4], c[5]))
end
print(string.format("soak: %.1f s, %d host loops, %d host stalls", elapsed, loops, stalls))
for _, direction in ipairs({ "to_train", "to_host" }) do
  for k, name in ipairs(names) do
    T.eq(totals[direction][k], 0, name .. " messages " .. direction .. " (seed " .. seed .. ")")
  end
end
T.wait_for_workers(0, "every train to end", 60)
T.done()
