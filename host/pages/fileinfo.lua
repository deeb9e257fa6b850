-- The 84-byte information record (size and last-write time) of a file of
-- the data folder: ?path=maps/area.dat
local common = require "common"
local obj = common.Component()
local path = common.ServedPath(obj, "path")
if path then obj:PutFileInfo(path) end
