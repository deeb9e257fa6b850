-- Takes a lock on a file of the data folder: ?path=maps/area.dat&flag=1
-- (1: read, writing denied; 2: exclusive). The status tells whether the lock
-- could be had. Objects live for one page here, so the lock ends with the
-- page.
local common = require "common"
local obj = common.Component()
local path = common.ServedPath(obj, "path")
local flag = path and common.IntegerArg("flag", 1)
if path and flag then obj:LockFile(path, flag) end
