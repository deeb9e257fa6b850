-- Releases the lock the page's object holds on a file (?path=...), or every
-- lock it holds (no path).
local common = require "common"
local obj = common.Component()
if Request.QueryString("path") == nil then
  obj:UnlockAllFile()
else
  local path = common.ServedPath(obj, "path")
  if path then obj:UnlockFile(path) end
end
