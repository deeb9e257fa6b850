-- Takes a lock on a file of the data folder: ?path=maps/area.dat&flag=1
-- (1: read, writing denied; 2: exclusive). The status tells whether the lock
-- could be had. The component that holds the locks is kept in the session
-- from its first lock on: a lock holds until /unlock or the end of the
-- session.
local common = require "common"
local obj = Session("locks")
local kept = obj ~= nil
if not kept then obj = common.Component() end
local path = common.ServedPath(obj, "path")
local flag = path and common.IntegerArg("flag", 1)
if path and flag and obj:LockFile(path, flag) == 1 and not kept then Session("locks", obj) end
