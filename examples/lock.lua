-- Holds a server file as a lock through the handle component
-- "ZelSv.Auto.2" until Enter is pressed, and shows that another object is
-- refused meanwhile.
--
--   zelsv run examples/lock.lua SERVERFILE [MODE]
--
-- MODE 2 (the default) holds the file exclusively: nobody else may open it.
-- MODE 1 holds a read lock: others may read it but not write it. A lock is
-- granted only while nobody has the file open.
local path, mode = ...
if not path then
  io.stderr:write("usage: zelsv run lock.lua SERVERFILE [MODE]\n")
  os.exit(2)
end
mode = math.tointeger(tonumber(mode or "2"))

local holder <close> = CreateObject("ZelSv.Auto.2")
if not holder:LockFile(path, mode, 0) then
  io.stderr:write(string.format("%s: not locked, status %d\n", path, holder.Status))
  os.exit(1)
end

local other <close> = CreateObject("ZelSv.Auto.2")
local granted = other:LockFile(path, mode, 0)
print(string.format("locked %s; another object: LockFile %s, status %d", path, tostring(granted), other.Status))
io.write("press Enter to release\n")
io.stdout:flush()
io.read("l")

holder:UnlockFile(path, 0)
print(string.format("released %s; IsLocked %s", path, tostring(other:IsLocked(path, 0))))
