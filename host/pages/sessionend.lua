-- Ends the client's session with the service (logged) and the session
-- itself: the locks it holds are released.
local obj = Server.CreateObject("ZelSv2.Auto")
obj:SessionEnd()
Session.Abandon()
