-- What the shipped pages share: the data folder they serve and the checks
-- on the paths and numbers of the query.
local M  -- made whole at the end: one table of the right size, not grown

-- The data folder the page host serves (ZELSV_DATA of `zelsv serve`), as
-- an absolute Windows path (the form the components take).
local function DataFolder()
  local data = Server.DataFolder
  if data == nil or data == "" then error("the page host has no data folder") end
  return data
end

-- The page component of the file service, started on this page.
local function Component()
  return Server.CreateObject("ZelSv2.Auto")
end

-- Answers the page with a status of the host's own (and its text).
local function answer(status)
  Response.Status = status
  Response.Write(status .. "\n")
end
-- (the module's Answer)

local function isAbsolute(p)
  local first = p:sub(1, 1)
  return first == "/" or first == "\\" or p:match("^%a:") ~= nil
end

-- The path that the query's parameter `name` names, relative to the data
-- folder (or absolute), when it lies inside the data folder by the
-- component's own test. Otherwise the page answers "403 Forbidden" (or
-- "400 Bad Request" for a missing one) and gets nil. With `optional`, a
-- missing parameter names the data folder itself.
local function ServedPath(obj, name, optional)
  local data = M.DataFolder()
  local p = Request.QueryString(name)
  if p == nil or p == "" then
    if optional then return data end
    answer("400 Bad Request")
    return nil
  end
  -- In Windows form throughout, as the component splits and logs it.
  p = p:gsub("/", "\\")
  local full = isAbsolute(p) and p or (data .. "\\" .. p)
  if not obj:isInsideFolder(full, data) then
    answer("403 Forbidden")
    return nil
  end
  return full
end

-- The integer of the query's parameter `name` ("17", "0x11"), `default`
-- when missing; nil after answering "400 Bad Request" for anything else.
local function IntegerArg(name, default)
  local text = Request.QueryString(name)
  if text == nil or text == "" then return default end
  local n = math.tointeger(tonumber(text))
  if n == nil or n < -2147483648 or n > 2147483647 then
    answer("400 Bad Request")
    return nil
  end
  return n
end

M = {
  DataFolder = DataFolder,
  Component = Component,
  Answer = answer,
  ServedPath = ServedPath,
  IntegerArg = IntegerArg,
}
return M
