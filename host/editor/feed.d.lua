---@meta

-- Definitions of the globals of a feed of the checker (drezinator-host --check TRAIN.lua --feed
-- FEED.lua), the host-side script that talks to the train, for the Lua language server. They
-- exist only in a feed's state: add this folder to "workspace.library" where feeds are written,
-- beside editor/ (.luarc.json of this project does). The language server then knows them in every
-- file; luacheck's standard drezinator_feed tells feeds apart by their names. The feed's
-- CreateMessage is the worker's, described in editor/drezinator.d.lua.

---Sends the message to the train (its `RecvMessage`), leaving it emptied.
---@param message DrezinatorMessage
function Send(message) end

---The oldest message the train sent that the feed has not taken, or nothing.
---@return DrezinatorMessage? message
function Recv() end

---Publishes the host's time, as `Drezinator.UpdateThink` does.
---@param time number
function UpdateThink(time) end

---Defined by the feed: called before tick `n` of the train.
---@type nil|fun(n: integer)
BeforeTick = nil

---Defined by the feed: called after tick `n`, once the messages of that tick can be received.
---@type nil|fun(n: integer)
AfterTick = nil
