-- Finds check/helper.lua only through ./?.lua, from the current directory.
local helper = require("check.helper")
function Think() return helper.answer end
