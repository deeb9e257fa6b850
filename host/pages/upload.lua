-- Stores the request body (a file behind its information header) in a folder
-- of the data folder: ?folder=sub (default: the data folder itself). The user
-- name and password that the upload must carry are settings of the server:
-- ZELSV_UPLOAD_USER and ZELSV_UPLOAD_PASS (default empty).
local common = require "common"
local obj = common.Component()
local folder = common.ServedPath(obj, "folder", true)
if folder then
  obj:UploadFile(folder, os.getenv("ZELSV_UPLOAD_USER") or "", os.getenv("ZELSV_UPLOAD_PASS") or "", 0)
end
