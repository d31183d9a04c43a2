-- A module that check/requires.lua finds only through the current directory.
return { answer = 42 }
