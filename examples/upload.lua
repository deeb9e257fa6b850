-- Replaces a server file with a local one through the handle component
-- "ZelSv.Auto.2", as a client program does: the client puts the file on the
-- server as a zlib stream enciphered with the session key, and ProcUpload
-- deciphers and inflates it into the server file, keeping the file it
-- replaces as its next numbered version (area$1.dat, area$2.dat, ...).
--
--   zelsv run examples/upload.lua SESSION LOCALFILE SERVERFILE
--
-- The server file must exist (or be held by the uploading object):
-- ProcUpload replaces files and ends with status 911 for a missing one.
package.path = (arg[0]:match("^(.*[/\\])") or "./") .. "lib/?.lua;" .. package.path
local client = require "zelclient"

local session, source, target = ...
if not target then
  io.stderr:write("usage: zelsv run upload.lua SESSION LOCALFILE SERVERFILE\n")
  os.exit(2)
end

local obj <close> = CreateObject("ZelSv.Auto.2")
obj.SessionID = session

local data = client.ReadFile(source)
local staged = target .. "-upload"
client.WriteFile(staged, client.SessionCipher(session, client.ZlibStored(data)))
local written = obj:ProcUpload(staged, target, 0)
os.remove(staged)
if written == 0 then
  io.stderr:write(string.format("%s: not replaced, status %d\n", target, obj.Status))
  os.exit(1)
end
print(string.format("%s: %d bytes written", target, written))
