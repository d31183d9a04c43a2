---@meta

-- Definitions of drezinator's Lua surface for the Lua language server (LuaLS): the host's
-- module table `Drezinator`, the globals of a train worker and the message object. Editors
-- that read this file complete and type-check calls; nothing here runs. Point the server at
-- the folder holding it (`"workspace.library": ["editor"]` in .luarc.json). The reference
-- with every rule and error is docs/reference.md.
--
-- Host scripts see only `Drezinator`; train scripts see only the worker globals. The language
-- server cannot tell the two kinds of file apart: luacheck's standards drezinator_host and
-- drezinator_train (.luacheckrc) can.

------------------------------------------------------------------------------------------------
-- Messages
------------------------------------------------------------------------------------------------

---A fixed-size byte buffer with one position shared by reads and writes; it never grows.
---Typed values are little-endian and need one byte to spare behind them: an n-byte value is
---read or written only when `position + n < size`. A refused read returns nothing and a refused
---write changes nothing; neither raises an error. Once sent, a message is emptied: every method
---but `Tell` then returns nothing and changes nothing.
---@class DrezinatorMessage
---@field __index DrezinatorMessage The metatable itself, through which buffers find their methods.
local Message = {}

---Reads up to `count` bytes from the position as a string and advances past them.
---@param count integer Bytes wanted; a negative count reads to the end.
---@return string? bytes Possibly empty; nothing on an emptied message.
function Message:ReadData(count) end

---Copies as much of `text` as fits from the position on and advances; the rest is dropped.
---@param text string|number The bytes to store (a number is stored as its text).
function Message:WriteData(text) end

---Reads a signed 8-bit integer (-128..127) and advances 1 byte.
---@return integer? value Nothing when `position + 1 < size` fails or the message is emptied.
function Message:ReadInt8() end

---Reads a signed 16-bit little-endian integer (-32768..32767) and advances 2 bytes.
---@return integer? value Nothing when `position + 2 < size` fails or the message is emptied.
function Message:ReadInt16() end

---Reads a signed 32-bit little-endian integer and advances 4 bytes.
---@return integer? value Nothing when `position + 4 < size` fails or the message is emptied.
function Message:ReadInt32() end

---Stores `value` as a signed 8-bit integer (clamped to -128..127, truncated toward zero,
---NaN as 0) and advances 1 byte; refused without `position + 1 < size`.
---@param value number
function Message:WriteInt8(value) end

---Stores `value` as a signed 16-bit little-endian integer (clamped, truncated toward zero,
---NaN as 0) and advances 2 bytes; refused without `position + 2 < size`.
---@param value number
function Message:WriteInt16(value) end

---Stores `value` as a signed 32-bit little-endian integer (clamped, truncated toward zero,
---NaN as 0) and advances 4 bytes; refused without `position + 4 < size`.
---@param value number
function Message:WriteInt32(value) end

---Reads an unsigned 8-bit integer (0..255) and advances 1 byte.
---@return integer? value Nothing when `position + 1 < size` fails or the message is emptied.
function Message:ReadUInt8() end

---Reads an unsigned 16-bit little-endian integer (0..65535) and advances 2 bytes.
---@return integer? value Nothing when `position + 2 < size` fails or the message is emptied.
function Message:ReadUInt16() end

---Reads an unsigned 32-bit little-endian integer (0..4294967295) and advances 4 bytes.
---@return integer? value Nothing when `position + 4 < size` fails or the message is emptied.
function Message:ReadUInt32() end

---Stores `value` as an unsigned 8-bit integer (clamped to 0..255, truncated toward zero,
---NaN as 0) and advances 1 byte; refused without `position + 1 < size`.
---@param value number
function Message:WriteUInt8(value) end

---Stores `value` as an unsigned 16-bit little-endian integer (clamped, truncated toward zero,
---NaN as 0) and advances 2 bytes; refused without `position + 2 < size`.
---@param value number
function Message:WriteUInt16(value) end

---Stores `value` as an unsigned 32-bit little-endian integer (clamped, truncated toward zero,
---NaN as 0) and advances 4 bytes; refused without `position + 4 < size`.
---@param value number
function Message:WriteUInt32(value) end

---Reads an IEEE 754 single-precision float, little-endian, and advances 4 bytes.
---@return number? value Nothing when `position + 4 < size` fails or the message is emptied.
function Message:ReadFloat() end

---Stores `value` rounded to the nearest single-precision float (little-endian) and advances
---4 bytes; refused without `position + 4 < size`.
---@param value number
function Message:WriteFloat(value) end

---The position: the offset of the next read or write, also on an emptied message.
---@return integer position
function Message:Tell() end

---Moves the position to `offset`, clamped to the end; a negative offset means the end.
---@param offset integer
function Message:Seek(offset) end

---The finaliser: frees the bytes now. Afterwards the message behaves as emptied.
function Message:__gc() end

------------------------------------------------------------------------------------------------
-- Host scripts: the module table
------------------------------------------------------------------------------------------------

---The module's functions in the server's Lua state, stored by `gmod13_open`. Every function
---checks its arguments first (standard Lua argument errors); only `CreateMessage` and
---`InitializeTrain` raise other errors, for memory or threads that cannot be had.
---@class DrezinatorModule
---@field Version string The module's version, "3.1.0".
Drezinator = {}

---Makes a message of `size` zero bytes at position 0.
---Raises "bad argument #1 ... (size must not be negative)" for a negative size and
---"not enough memory" when the bytes cannot be had.
---@param size integer
---@return DrezinatorMessage message
function Drezinator.CreateMessage(size) end

---Registers train `id` and starts its worker thread, which runs the Lua text `source` and then
---calls its `Think` once per tick. An id that is registered already: nothing happens. Raises
---"cannot start train ID: ..." when no thread or memory can be had; nothing stays registered.
---@param id integer A signed 32-bit train id.
---@param source string The train script's text (precompiled chunks are refused).
function Drezinator.InitializeTrain(id, source) end

---Sets the train's stop flag and forgets it; does not wait. Messages the train sent that were
---not received are dropped. The worker ends after its current tick and pause.
---@param id integer
function Drezinator.DeinitializeTrain(id) end

---Restricts the calling thread (the server's Lua thread) to the CPUs whose bits are set
---(bit i = CPU i, CPUs 0 to 31). 0, or a failure, leaves the affinity as it was. Trains
---started later inherit it.
---@param mask integer
function Drezinator.SetAffinityMask(mask) end

---Sets the pause every worker makes after each `Think`, in milliseconds (default 100; 0 for
---none; negative values act as 0). A pause in progress keeps its old length.
---@param milliseconds integer
function Drezinator.SetFPSSimulation(milliseconds) end

---Publishes the host's time to every worker, rounded to single precision: the first argument
---of each later `Think`, and `_TIME` of trains started later.
---@param time number
function Drezinator.UpdateThink(time) end

---Moves the message's bytes into train `id`'s queue and leaves `message` emptied. Without a
---train `id` (or once its worker has ended) the bytes are dropped; no error either way.
---@param message DrezinatorMessage
---@param id integer
function Drezinator.SendMessage(message, id) end

---The oldest message train `id` sent, as a new message at position 0; nothing when none is
---waiting or no train `id` is registered. One call takes at most one message.
---@param id integer
---@return DrezinatorMessage? message
function Drezinator.RecvMessage(id) end

------------------------------------------------------------------------------------------------
-- Train scripts: the globals of a worker
------------------------------------------------------------------------------------------------

---True in every worker's state; never set on the host.
---@type boolean
DREZINATOR = true

---The train's id, as given to `InitializeTrain`.
---@type integer
TRAIN_ID = 0

---The host's published time (`UpdateThink`) when the worker started; never updated.
---@type number
_TIME = 0

---Seconds since the worker started, never negative.
---@return number seconds
function SysTime() end

---Compiles `text` (text only, no precompiled chunks) without running it. Returns exactly one
---value: the function, or the compile error message as a string. The default chunk name is
---"=(loadstring)".
---@param text string|number
---@param chunkname? string
---@return function|string chunk_or_error
function loadstring(text, chunkname) end

---Makes a message of `size` zero bytes at position 0, as the host's `Drezinator.CreateMessage`.
---@param size integer
---@return DrezinatorMessage message
function CreateMessage(size) end

---Moves the message's bytes into the queue to the host and leaves `message` emptied; dropped
---once the host has deinitialized the train. Further arguments are ignored.
---@param message DrezinatorMessage
function SendMessage(message) end

---The oldest message from the host, as a new message at position 0, or nothing when none is
---waiting. Arguments are ignored.
---@return DrezinatorMessage? message
function RecvMessage() end

---Restricts the worker's own thread to the CPUs whose bits are set (bit i = CPU i, CPUs 0 to
---31). 0, or a failure, leaves the affinity as it was.
---@param mask integer
function SetAffinityMask(mask) end

---Defined by the train script; the worker calls it once per tick, looking it up each time.
---Its errors are dropped and the next tick follows.
---@type nil|fun(time: number, elapsed: number)
Think = nil
