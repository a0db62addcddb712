-- The two controller calls behind one /api/status, made directly: GET
-- /version, then GET /proxies, in turn, with the bearer secret of the
-- benchmark's paired state ("s"). Two requests make one status answer.
local paths = { "/version", "/proxies" }
local i = 0
wrk.headers["Authorization"] = "Bearer s"

request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
