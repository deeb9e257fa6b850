-- What a client of the file service does on its own side, in plain Lua 5.4:
-- the session cipher (RC4 keyed by the SHA-1 digest of the session key),
-- zlib streams (inflate, and a stream of stored blocks for uploads), and the
-- service's own byte stream cipher with which an upload body's information
-- block is enciphered.
--
-- The two keys below are settings of the service (ZelSv2.ini, [SvApp]
-- SessionKeySuffix and UploadHeaderKey). An installation that changes one
-- of them gives its clients the same value through the environment
-- (ZELSV_SESSION_KEY_SUFFIX, ZELSV_UPLOAD_HEADER_KEY); unset, the service's
-- defaults apply.
local M = {}

-- Appended to the session identifier to make the session key.
M.SessionKeySuffix = os.getenv("ZELSV_SESSION_KEY_SUFFIX")
  or "812kqwe703!!~~]#=RbnxKtLoop7319,,,68!!~!~%%*[]Z"
-- The key bytes of an upload body's information block (the setting's bytes
-- in the service's ANSI code page; plain ASCII here).
M.UploadHeaderKey = os.getenv("ZELSV_UPLOAD_HEADER_KEY") or "Dwoq8r1547"

-- ---- files -------------------------------------------------------------------------

function M.ReadFile(path)
  local f = assert(io.open(path, "rb"))
  local data = f:read("a")
  f:close()
  return data
end

function M.WriteFile(path, data)
  local f = assert(io.open(path, "wb"))
  assert(f:write(data))
  assert(f:close())
end

-- A string of the byte values t[first..last].
local function bytesToString(t, first, last)
  local parts = {}
  for i = first, last, 4096 do
    parts[#parts + 1] = string.char(table.unpack(t, i, math.min(i + 4095, last)))
  end
  return table.concat(parts)
end

-- ---- text ----------------------------------------------------------------------------

-- A UTF-8 text as UTF-16LE bytes (no terminator): the form in which the
-- components take every text.
function M.Utf16Le(text)
  local out = {}
  for _, c in utf8.codes(text) do
    if c >= 0x10000 then
      c = c - 0x10000
      out[#out + 1] = string.pack("<I2I2", 0xD800 | (c >> 10), 0xDC00 | (c & 0x3FF))
    else
      out[#out + 1] = string.pack("<I2", c)
    end
  end
  return table.concat(out)
end

-- ---- SHA-1 and RC4 -------------------------------------------------------------------

local function rol(x, n) return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF end

function M.Sha1(msg)
  local h0, h1, h2, h3, h4 = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0
  msg = msg .. "\128" .. string.rep("\0", (55 - #msg) % 64) .. string.pack(">I8", #msg * 8)
  local w = {}
  for chunk = 1, #msg, 64 do
    for i = 0, 15 do w[i] = string.unpack(">I4", msg, chunk + 4 * i) end
    for i = 16, 79 do w[i] = rol(w[i - 3] ~ w[i - 8] ~ w[i - 14] ~ w[i - 16], 1) end
    local a, b, c, d, e = h0, h1, h2, h3, h4
    for i = 0, 79 do
      local f, k
      if i < 20 then
        f, k = (b & c) | (~b & d), 0x5A827999
      elseif i < 40 then
        f, k = b ~ c ~ d, 0x6ED9EBA1
      elseif i < 60 then
        f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC
      else
        f, k = b ~ c ~ d, 0xCA62C1D6
      end
      a, b, c, d, e = (rol(a, 5) + f + e + k + w[i]) & 0xFFFFFFFF, a, rol(b, 30), c, d
    end
    h0, h1, h2 = (h0 + a) & 0xFFFFFFFF, (h1 + b) & 0xFFFFFFFF, (h2 + c) & 0xFFFFFFFF
    h3, h4 = (h3 + d) & 0xFFFFFFFF, (h4 + e) & 0xFFFFFFFF
  end
  return string.pack(">I4I4I4I4I4", h0, h1, h2, h3, h4)
end

-- RC4 over the data with the key; enciphering and deciphering are the same.
function M.Rc4(key, data)
  local s = {}
  for i = 0, 255 do s[i] = i end
  local j = 0
  for i = 0, 255 do
    j = (j + s[i] + key:byte(i % #key + 1)) & 255
    s[i], s[j] = s[j], s[i]
  end
  local out, i = {}, 0
  j = 0
  for n = 1, #data do
    i = (i + 1) & 255
    j = (j + s[i]) & 255
    s[i], s[j] = s[j], s[i]
    out[n] = data:byte(n) ~ s[(s[i] + s[j]) & 255]
  end
  return bytesToString(out, 1, #data)
end

-- The session cipher of the handle component (transfer mode 0x20, the
-- files ProcUpload takes, EnCrypt): RC4 keyed by the first 16 bytes of the
-- SHA-1 digest of the session key's UTF-16LE bytes, one stream from the
-- first byte of a transfer to its last.
function M.SessionCipher(sessionId, data)
  local key = M.Sha1(M.Utf16Le(sessionId .. M.SessionKeySuffix)):sub(1, 16)
  return M.Rc4(key, data)
end

-- ---- the service's own byte stream cipher ----------------------------------------

-- The keystream is the XOR of three rings of 23, 24 and 25 bytes filled
-- from a 72-byte expansion of the key; enciphering and deciphering are the
-- same XOR.
function M.OwnCipher(key, data)
  local k, len = { key:byte(1, -1) }, #key
  assert(len > 0, "the key needs at least one byte")
  local expanded, b = {}, 0
  for i = 0, 71 do
    local ki = k[i % len + 1]
    b = (b + 17 * (ki + i)) & 255
    expanded[i] = (ki * b + k[(i + 1) % len + 1]) & 255
  end
  local out = {}
  for j = 0, #data - 1 do
    local ks = expanded[j % 23] ~ expanded[23 + j % 24] ~ expanded[47 + j % 25]
    out[j + 1] = data:byte(j + 1) ~ ks
  end
  return bytesToString(out, 1, #data)
end

-- ---- zlib streams ----------------------------------------------------------------------

function M.Adler32(data)
  local a, b = 1, 0
  for i = 1, #data, 4096 do
    local chunk = { data:byte(i, math.min(i + 4095, #data)) }
    for n = 1, #chunk do
      a = a + chunk[n]
      b = b + a
    end
    a, b = a % 65521, b % 65521
  end
  return (b << 16) | a
end

-- A zlib stream of the data in stored blocks (what zlib writes at level 0):
-- any zlib reader takes it, and the client needs no compressor.
function M.ZlibStored(data)
  local parts = { "\x78\x01" }
  local at = 1
  repeat
    local n = math.min(65535, #data - at + 1)
    local final = at + n > #data and 1 or 0
    parts[#parts + 1] = string.pack("<I1I2I2", final, n, n ~ 0xFFFF)
    parts[#parts + 1] = data:sub(at, at + n - 1)
    at = at + n
  until at > #data
  parts[#parts + 1] = string.pack(">I4", M.Adler32(data))
  return table.concat(parts)
end

-- Huffman decoding in canonical order: count[len] codes of each length,
-- symbol[] the symbols sorted by code.
local function huffman(lengths, n)
  local count, offsets, symbol = {}, {}, {}
  for len = 0, 15 do count[len] = 0 end
  for sym = 0, n - 1 do count[lengths[sym]] = count[lengths[sym]] + 1 end
  offsets[1] = 0
  for len = 1, 14 do offsets[len + 1] = offsets[len] + count[len] end
  for sym = 0, n - 1 do
    local len = lengths[sym]
    if len ~= 0 then
      symbol[offsets[len]] = sym
      offsets[len] = offsets[len] + 1
    end
  end
  return { count = count, symbol = symbol }
end

local LENGTH_BASE = { 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115,
  131, 163, 195, 227, 258 }
local LENGTH_EXTRA = { 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0 }
local DIST_BASE = { 1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537,
  2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577 }
local DIST_EXTRA = { 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13 }
local CODE_ORDER = { 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15 }

-- The data of a zlib stream (RFC 1950 around RFC 1951); an error for a
-- stream that is broken, cut short or fails its check sum.
function M.Inflate(stream)
  local cmf, flg = stream:byte(1, 2)
  if not flg or (cmf * 256 + flg) % 31 ~= 0 or cmf & 0x0F ~= 8 or flg & 0x20 ~= 0 then
    error("not a zlib stream")
  end
  local pos, bitbuf, bitcnt = 3, 0, 0
  local function bits(n)
    while bitcnt < n do
      local c = stream:byte(pos)
      if not c then error("the zlib stream ends early") end
      pos = pos + 1
      bitbuf = bitbuf | (c << bitcnt)
      bitcnt = bitcnt + 8
    end
    local v = bitbuf & ((1 << n) - 1)
    bitbuf, bitcnt = bitbuf >> n, bitcnt - n
    return v
  end
  local function decode(h)
    local code, first, index = 0, 0, 0
    for len = 1, 15 do
      code = code | bits(1)
      local count = h.count[len]
      if code - count < first then return h.symbol[index + code - first] end
      index = index + count
      first = (first + count) << 1
      code = code << 1
    end
    error("bad Huffman code in the zlib stream")
  end
  -- The literal/length and distance codes of a dynamic block.
  local function dynamicCodes()
    local nlen, ndist, ncode = bits(5) + 257, bits(5) + 1, bits(4) + 4
    local lengths = {}
    for i = 0, 18 do lengths[i] = 0 end
    for i = 1, ncode do lengths[CODE_ORDER[i]] = bits(3) end
    local codes = huffman(lengths, 19)
    local all, i = {}, 0
    while i < nlen + ndist do
      local sym = decode(codes)
      local value, rep = sym, 1
      if sym == 16 then
        if i == 0 then error("repeat without a length in the zlib stream") end
        value, rep = all[i - 1], 3 + bits(2)
      elseif sym == 17 then
        value, rep = 0, 3 + bits(3)
      elseif sym == 18 then
        value, rep = 0, 11 + bits(7)
      end
      if i + rep > nlen + ndist then error("too many code lengths in the zlib stream") end
      for _ = 1, rep do
        all[i] = value
        i = i + 1
      end
    end
    local l, d = {}, {}
    for s = 0, nlen - 1 do l[s] = all[s] end
    for s = 0, ndist - 1 do d[s] = all[nlen + s] end
    return huffman(l, nlen), huffman(d, ndist)
  end

  local out, n = {}, 0
  local fixedLit, fixedDist
  repeat
    local final, kind = bits(1), bits(2)
    if kind == 0 then
      bitbuf, bitcnt = 0, 0  -- a stored block starts at the next byte
      if pos + 3 > #stream then error("the zlib stream ends early") end
      local len, nlen = string.unpack("<I2I2", stream, pos)
      if len ~ nlen ~= 0xFFFF or pos + 3 + len > #stream then error("bad stored block in the zlib stream") end
      for i = pos + 4, pos + 3 + len do
        n = n + 1
        out[n] = stream:byte(i)
      end
      pos = pos + 4 + len
    elseif kind == 1 or kind == 2 then
      local lit, dist
      if kind == 2 then
        lit, dist = dynamicCodes()
      else
        if not fixedLit then
          local l, d = {}, {}
          for s = 0, 287 do l[s] = s < 144 and 8 or s < 256 and 9 or s < 280 and 7 or 8 end
          for s = 0, 29 do d[s] = 5 end
          fixedLit, fixedDist = huffman(l, 288), huffman(d, 30)
        end
        lit, dist = fixedLit, fixedDist
      end
      while true do
        local sym = decode(lit)
        if sym < 256 then
          n = n + 1
          out[n] = sym
        elseif sym == 256 then
          break
        else
          sym = sym - 257
          if sym >= 29 then error("bad length in the zlib stream") end
          local len = LENGTH_BASE[sym + 1] + bits(LENGTH_EXTRA[sym + 1])
          local dsym = decode(dist)
          if dsym >= 30 then error("bad distance in the zlib stream") end
          local back = DIST_BASE[dsym + 1] + bits(DIST_EXTRA[dsym + 1])
          if back > n then error("distance too far back in the zlib stream") end
          for _ = 1, len do
            n = n + 1
            out[n] = out[n - back]
          end
        end
      end
    else
      error("bad block type in the zlib stream")
    end
  until final == 1
  -- The check sum starts at the next whole byte.
  if pos + 3 > #stream then error("the zlib stream ends before its check sum") end
  local data = bytesToString(out, 1, n)
  if string.unpack(">I4", stream, pos) ~= M.Adler32(data) then error("the zlib stream fails its check sum") end
  return data
end

-- ---- byte ranges -----------------------------------------------------------------------

-- The request path of a byte range: the file's title followed by
-- "$OFFSET$LENGTH" in hexadecimal, before the extension
-- ("/srv/maps/area$1F400$8000.dat").
function M.RangePath(path, offset, length)
  local head, ext = path:match("^(.*[^/\\])(%.[^./\\]*)$")
  if not head then head, ext = path, "" end
  return string.format("%s$%X$%X%s", head, offset, length, ext)
end

return M
