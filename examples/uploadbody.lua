-- Builds the body of an upload to the /upload page from a plain file: the
-- 304-byte information header, the information block (file name, user name
-- and password) enciphered with the upload header key, then the file.
--
--   zelsv run examples/uploadbody.lua FILE NAME USER PASSWORD BODYFILE [compress]
--
-- NAME is the name the file gets in the folder of the request; USER and
-- PASSWORD must be those the server expects (ZELSV_UPLOAD_USER,
-- ZELSV_UPLOAD_PASS). With "compress" the server stores the data as a zlib
-- stream. Then, for example:
--
--   curl --data-binary @BODYFILE 'http://127.0.0.1:8080/upload?folder=maps'
package.path = (arg[0]:match("^(.*[/\\])") or "./") .. "lib/?.lua;" .. package.path
local client = require "zelclient"

local source, name, user, password, bodyFile, compress = ...
if not bodyFile or (compress and compress ~= "compress") then
  io.stderr:write("usage: zelsv run uploadbody.lua FILE NAME USER PASSWORD BODYFILE [compress]\n")
  os.exit(2)
end
local data = client.ReadFile(source)

-- The information block: UTF-16LE strings, each ended by a NUL character;
-- the header's four entries (file name, reference path, user, password)
-- give whether each is present and its offset in the block.
local block, entries = "", {}
for i, text in ipairs({ name, false, user, password }) do
  if text then
    entries[i] = string.pack("<i4i4", 1, #block)
    block = block .. client.Utf16Le(text) .. "\0\0"
  else
    entries[i] = string.pack("<i4i4", 0, 0)
  end
end
local sum = 0
for i = 1, #block do sum = sum + block:byte(i) end

local header = string.pack("<i4I4i4", 304, 0x024B19BF, 1) .. string.rep("\0", 4)
  .. string.pack("<i4i4", #block, #data) .. string.rep("\0", 4)
  .. string.pack("<I4I4", compress and 1 or 0, sum & 0xFFFFFFFF) .. string.rep("\0", 12)
  .. table.concat(entries) .. string.rep("\0", 224)
assert(#header == 304)

client.WriteFile(bodyFile, header .. client.OwnCipher(client.UploadHeaderKey, block) .. data)
print(string.format("%s: %d bytes (header 304, information %d, data %d)", bodyFile, 304 + #block + #data,
  #block, #data))
