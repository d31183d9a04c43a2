-- An error value that is a table: its fields are shown.
function Think()
  error({ "points jammed", code = 3 })
end
