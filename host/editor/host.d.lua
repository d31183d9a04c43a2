---@meta

-- Definitions of the stand-in host's own global `Host` (drezinator-host, the program that plays
-- the server for the demo, the examples, the tests and the benchmarks) for the Lua language
-- server. A real server has no `Host`: add this folder to "workspace.library" only where scripts
-- run under drezinator-host, beside editor/ (.luarc.json of this project does). `Frame`, which
-- the stand-in host calls, is the script's own global.

---The stand-in host's clock, sleep and test aids; only in drezinator-host.
---@class DrezinatorStandInHost
---@field Arch "i686"|"x86_64" The architecture the program was built for.
---@field Sanitizer "address"|"thread"|nil The sanitizer the program was built with, if any.
Host = {}

---The monotonic clock in seconds; what `Frame` gets as `now`.
---@return number seconds
function Host.Time() end

---Sleeps that long, resuming after signals; 0 or less returns at once.
---@param seconds number At most 1e6.
function Host.Sleep(seconds) end

---Test aid: after `n` more successful requests of the host state that create or grow a block,
---every further one fails (frees and shrinks always succeed). With no argument, ends this.
---@param n? integer
function Host.FailAllocations(n) end

---Test aid: sets the soft address-space limit of the process; with no argument, restores the
---soft limit in force when the program started.
---@param bytes? number
---@return boolean ok
---@return string? error The system's error text when the limit was not set.
function Host.LimitAddressSpace(bytes) end

---Test aid, with `--dev` only (nil without it): how many messages the development mode keeps a
---record of, beside their bytes, for its protocol warnings; each record goes with its message.
---@type nil|fun(): integer
Host.WatchedMessages = nil

---Called by the stand-in host once per frame when the script leaves it as a global; returning
---exactly `false` ends the frame loop.
---@type nil|fun(n: integer, now: number): boolean?
Frame = nil
