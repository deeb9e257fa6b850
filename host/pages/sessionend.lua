-- Ends the client's session with the service (logged).
local obj = Server.CreateObject("ZelSv2.Auto")
obj:SessionEnd()
