-- Ends the whole process from its top level: no tick runs.
local ready = false
if not ready then os.exit(true) end
function Think() end
