-- Starts the client's session with the service (logged under the session's
-- identifier) and answers the identifier.
local obj = Server.CreateObject("ZelSv2.Auto")
obj:SessionStart(Session.SessionID)
Response.Write(Session.SessionID)
