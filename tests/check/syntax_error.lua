-- A statement left unfinished: the script does not load and no tick runs.
function Think()
  local speed =
end
