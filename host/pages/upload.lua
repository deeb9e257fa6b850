-- Stores the request body (a file behind its information header) in a folder
-- of the data folder: ?folder=sub (default: the data folder itself). The user
-- name and password that the upload must carry are settings of the server:
-- ZELSV_UPLOAD_USER and ZELSV_UPLOAD_PASS. Unless both are set, uploads are
-- refused ("403 Forbidden"): anyone who reaches the server could otherwise
-- replace its files, with no user or no password at all.
local common = require "common"
local user = os.getenv("ZELSV_UPLOAD_USER") or ""
local password = os.getenv("ZELSV_UPLOAD_PASS") or ""
if user == "" or password == "" then
  common.Answer("403 Forbidden")
  return
end
local obj = common.Component()
local folder = common.ServedPath(obj, "folder", true)
if folder then
  obj:UploadFile(folder, user, password, 0)
end
