-- Takes a lock on a file of the data folder: ?path=maps/area.dat&flag=1
-- (1: read, writing denied; 2: exclusive). The status tells whether the lock
-- could be had. The component that holds the locks is kept in the session:
-- a lock holds until /unlock or the end of the session.
local common = require "common"
local obj = Session("locks")
if obj == nil then
  obj = common.Component()
  Session("locks", obj)
end
local path = common.ServedPath(obj, "path")
local flag = path and common.IntegerArg("flag", 1)
if path and flag then obj:LockFile(path, flag) end
