-- Fetches a server file, whole or a byte range of it, into a local file
-- through the handle component "ZelSv.Auto.2", as a client program does:
-- the component writes a zlib-compressed copy of the data, enciphered with
-- the session key, into a file handle; the client deciphers and inflates it.
--
--   zelsv run examples/fetch.lua SESSION SERVERFILE OUTFILE [OFFSET LENGTH]
--
-- SESSION is any identifier the client chooses (the session key is made of
-- it); OFFSET and LENGTH, hexadecimal, ask for a byte range.
package.path = (arg[0]:match("^(.*[/\\])") or "./") .. "lib/?.lua;" .. package.path
local client = require "zelclient"

local session, source, target, offset, length = ...
if not target or (offset and not length) then
  io.stderr:write("usage: zelsv run fetch.lua SESSION SERVERFILE OUTFILE [OFFSET LENGTH]\n")
  os.exit(2)
end
local path = source
if offset then path = client.RangePath(source, tonumber(offset, 16), tonumber(length, 16)) end

-- Transfer mode bits: 0x11 through a compressed copy, 0x20 enciphered with
-- the session key (RC4).
local COMPRESSED, ENCIPHERED = 0x11, 0x20

local obj <close> = CreateObject("ZelSv.Auto.2")
obj.SessionID = session

-- What the component writes goes where the handle points: here a file
-- beside the output, read back and removed.
local received = target .. ".part"
local h = OpenFile(received, "w")
local sent = obj:getFileData(h, path, COMPRESSED | ENCIPHERED, 0)
CloseFile(h)
local stream = client.ReadFile(received)
os.remove(received)
if sent == 0 then
  io.stderr:write(string.format("%s: nothing sent, status %d\n", path, obj.Status))
  os.exit(1)
end

local data = client.Inflate(client.SessionCipher(session, stream))
client.WriteFile(target, data)
print(string.format("%s: %d bytes sent, %d bytes written to %s", path, sent, #data, target))
