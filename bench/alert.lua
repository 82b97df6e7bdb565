-- One alert to "/dingding" per request; prints one RESULT line for bench/summarise.py. The
-- access token is ALERT_TOKEN's (bench-token by default), so that the chat service's log tells
-- targets in front of the same service apart.
wrk.method = "POST"
wrk.path = "/dingding"
wrk.body = '{"access_token":"' .. (os.getenv("ALERT_TOKEN") or "bench-token") ..
  '","content":"disk /var 91% full on db-7"}'
wrk.headers["Content-Type"] = "application/json"
-- ALERT_PATH and ALERT_BODY_FILE send another route's request instead (an Alertmanager route and
-- its payload).
if os.getenv("ALERT_BODY_FILE") then
  local file = assert(io.open(os.getenv("ALERT_BODY_FILE"), "rb"))
  wrk.body = file:read("*a")
  file:close()
  wrk.path = os.getenv("ALERT_PATH")
end
-- ALERT_DISTINCT=1 sends each alert to a robot of its own, never used before (for pacing=on:
-- none waits and none is merged), its token 64 hex digits as a DingTalk robot's are.
if os.getenv("ALERT_DISTINCT") then
  local threads = 0
  function setup(thread)
    threads = threads + 1
    thread:set("robots", string.format("%08x%08x", os.time() % 2 ^ 32, threads) ..
      string.rep("0", 40))
  end
  local sent = 0
  function request()
    sent = sent + 1
    return wrk.format(nil, nil, nil, '{"access_token":"' .. robots .. string.format("%08x", sent) ..
      '","content":"disk /var 91% full on db-7"}')
  end
end

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d rps=%.1f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f non2xx=%d socket_errors=%d\n",
    summary.requests, summary.requests / seconds, latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000, e.status,
    e.connect + e.read + e.write + e.timeout))
end
