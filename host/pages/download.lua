-- A file of the data folder, whole or by byte range (NAME$OFFSET$LENGTH.EXT,
-- hexadecimal), as the page component sends it: ?path=maps/area.dat&mode=0
-- (mode: the transfer bits of PutFileData).
local common = require "common"
local obj = common.Component()
local path = common.ServedPath(obj, "path")
local mode = path and common.IntegerArg("mode", 0)
if path and mode then obj:PutFileData(path, mode) end
