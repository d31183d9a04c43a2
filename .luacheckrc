-- luacheck configuration for scripts that use drezinator.
--
-- Three standards, to be added to LuaJIT's:
--   drezinator_train  train scripts: the globals a worker installs, and `Think`, which the
--                     script defines and the worker calls every tick;
--   drezinator_host   host scripts: the table `Drezinator` and its nine fields, all read-only,
--                     plus the stand-in host's `Host` table and the `Frame` it calls;
--   drezinator_feed   feeds of the checker (drezinator-host --check ... --feed FEED.lua).
--
-- Files are matched by name below (paths relative to this file); any other file can be checked
-- with a standard of its own choosing:
--   luacheck --std luajit+drezinator_train my_train.lua
--   luacheck --std luajit+drezinator_host my_host.lua
-- To use these standards in a project of your own, copy the `stds` definitions into its
-- .luacheckrc.

std = "luajit"
exclude_files = { "build/**", "dist/**" }

-- Globals of a worker's Lua state, beside the standard libraries. A train script reads them;
-- assigning one is a mistake luacheck reports.
stds.drezinator_train = {
  read_globals = {
    "DREZINATOR",      -- true in every worker
    "TRAIN_ID",        -- the train's id
    "_TIME",           -- the host's published time when the worker started
    "SysTime",         -- SysTime(): seconds since the worker started
    "loadstring",      -- loadstring(text [, name]): text chunks only, one result
    "CreateMessage",   -- CreateMessage(size)
    "SendMessage",     -- SendMessage(message): to the host
    "RecvMessage",     -- RecvMessage(): the oldest message from the host, or nothing
    "SetAffinityMask", -- SetAffinityMask(mask): the worker's own thread
  },
  globals = {
    "Think", -- Think(time, elapsed), looked up on every tick
  },
}

-- The module table in the server's Lua state; every field is read-only.
stds.drezinator_host = {
  read_globals = {
    Drezinator = {
      fields = {
        Version = {},
        CreateMessage = {},
        InitializeTrain = {},
        DeinitializeTrain = {},
        SetAffinityMask = {},
        SetFPSSimulation = {},
        UpdateThink = {},
        SendMessage = {},
        RecvMessage = {},
      },
    },
    -- The stand-in host (drezinator-host) only; a real server has its own globals.
    Host = {
      fields = {
        Time = {},
        Sleep = {},
        FailAllocations = {},
        LimitAddressSpace = {},
        WatchedMessages = {}, -- with --dev only
        Arch = {},
        Sanitizer = {},
      },
    },
  },
  globals = {
    "Frame", -- Frame(n, now), called by the stand-in host once per frame
  },
}

-- A feed script of the checker (drezinator-host --check TRAIN.lua --feed FEED.lua) plays the
-- host's side in a state of its own.
stds.drezinator_feed = {
  read_globals = {
    "CreateMessage", -- CreateMessage(size)
    "Send",          -- Send(message): to the train
    "Recv",          -- Recv(): the oldest message the train sent, or nothing
    "UpdateThink",   -- UpdateThink(time)
  },
  globals = {
    "BeforeTick", -- BeforeTick(n), called before tick n
    "AfterTick",  -- AfterTick(n), called after it
  },
}

-- Naming convention: train.lua, NAME_train.lua and NAME.train.lua are train scripts; host.lua,
-- NAME_host.lua and NAME.host.lua are host scripts; feed.lua, NAME_feed.lua and NAME.feed.lua
-- are the checker's feeds.
local train = { std = "luajit+drezinator_train" }
local host = { std = "luajit+drezinator_host" }
local feed = { std = "luajit+drezinator_feed" }
files["**/train.lua"] = train
files["**/*_train.lua"] = train
files["**/*.train.lua"] = train
files["**/host.lua"] = host
files["**/*_host.lua"] = host
files["**/*.host.lua"] = host
files["**/feed.lua"] = feed
files["**/*_feed.lua"] = feed
files["**/*.feed.lua"] = feed

-- The benchmarks are host scripts of the stand-in host.
files["bench/**/*.lua"] = host

-- The demo's host puts `local TRAIN = {...}` in front of the train's source.
files["examples/demo/train.lua"] = { std = "luajit+drezinator_train", read_globals = { "TRAIN" } }

-- The definitions files for the Lua language server (editor/, and host/editor/ for the stand-in
-- host's Host and the checker's feeds) declare the globals they describe, with empty bodies:
-- unused globals, arguments and their method tables are their nature.
local definitions = {
  std = "luajit",
  allow_defined_top = true,
  unused_args = false,
  ignore = { "131", "241" },
}
files["editor/**/*.lua"] = definitions
files["host/editor/**/*.lua"] = definitions
