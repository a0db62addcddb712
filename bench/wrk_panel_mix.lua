-- What an open panel asks for: the status poll and the three panel files,
-- in turn on every connection.
local paths = { "/api/status", "/", "/app.js", "/style.css" }
local i = 0

request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
