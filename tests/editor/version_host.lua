-- A host script that assigns a field of the module table and calls one that does not exist.
Drezinator.Version = "4.0.0"
Drezinator.InitialiseTrain(1, "function Think() end")
