-- Releases a lock the session holds on a file (?path=...), or every lock
-- it holds (no path).
local common = require "common"
-- Without locks in the session, a component of this page answers: it holds
-- nothing.
local obj = Session("locks") or common.Component()
if Request.QueryString("path") == nil then
  obj:UnlockAllFile()
else
  local path = common.ServedPath(obj, "path")
  if path then obj:UnlockFile(path) end
end
