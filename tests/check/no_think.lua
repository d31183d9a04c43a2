-- Lua names are case-sensitive: a worker looks for Think and finds nothing.
function think()
end
