#!/usr/bin/env bash
# Streamed answers of the echo plugin's GET /events/{count} read by real
# clients through socat (socat_fixture.sh): curl -N, Python's http.client,
# Node's http. Bounds on time only catch hangs.
# usage: events_clients_test.sh <echo-plugin> <config.json>
set -uo pipefail
plugin=$1 config=$2
source "$(dirname "$0")/socat_fixture.sh"
export base

# curl -N prints each event as it comes: the first is there long before the
# last (five events 300 ms apart), which a buffered answer could not do.
python3 - "$base" >"$work/first.out" <<'EOF'
import subprocess, sys, time
start = time.monotonic()
p = subprocess.Popen(["curl", "-sSN", "--max-time", "10", sys.argv[1] + "/events/5?every=300"],
                     stdout=subprocess.PIPE)
first = p.stdout.readline()
at = time.monotonic() - start
rest = p.stdout.read()
p.wait()
print(first.decode().strip(), "early" if at < 1.0 else "late %.3f" % at, p.returncode,
      len(rest.splitlines()))
EOF
check "curl -N: first event early, then the rest" '{"event":1,"of":5} early 0 4' "$(cat "$work/first.out")"

curl -sS --max-time 10 -D "$work/ev.h" -o "$work/ev.b" "$base/events/3?every=0"
check "chunked" 1 "$(grep -ci '^transfer-encoding: chunked' "$work/ev.h")"
check "trailer declared" 1 "$(grep -ci '^trailer: ostrevan-plugin-error-code' "$work/ev.h")"
check "ndjson" 1 "$(grep -ci '^content-type: application/x-ndjson' "$work/ev.h")"
check "three events" 3 "$(wc -l <"$work/ev.b")"

# A failure without "TE: trailers" cuts the answer: curl sees the transfer
# end early (status 18), never a clean 200; the plugin ends (its status goes
# to socat's log, the connection closes).
curl -sS --max-time 10 -o "$work/cut.b" "$base/events/3?every=0&fail=2" 2>"$work/cut.err"
check "cut answer: curl exit 18" 18 "$?"
check "cut answer: the events before the failure" 2 "$(wc -l <"$work/cut.b")"

# The plugin's own failure: exit status 1 (ExitFailure), after the ERROR entry.
printf 'GET /events/2?every=0&fail=1 HTTP/1.1\r\n\r\n' | "$plugin" "$config" >/dev/null 2>"$work/cut.log"
check "cut answer: exit status 1" 1 "$?"
check "cut answer: logged" 1 "$(grep -c 'ERROR  Stream-Failed GET /events/2' "$work/cut.log")"

# With "TE: trailers" the failure is the trailer and the same plugin serves on.
# (curl hands trailers to its header output.)
curl -sS --max-time 10 -v -H 'TE: trailers' -D "$work/te.h" -o /dev/null \
  "$base/events/3?every=0&fail=2" --next -o /dev/null -w '%{http_code}' "$base/items/1" \
  2>"$work/te.v" >"$work/te.code"
check "trailer sent" "Ostrevan-Plugin-Error-Code: echo-plugin: events failed on purpose" \
  "$(grep -i '^ostrevan-plugin-error-code:' "$work/te.h" | tr -d '\r')"
check "served on after the trailer" 200 "$(cat "$work/te.code")"
check "on the same connection" 1 "$(grep -c 'Re-using existing connection' "$work/te.v")"

# Python's http.client: read1() hands out an event as soon as it arrives; a
# cut answer raises IncompleteRead.
python3 - >"$work/py.out" 2>&1 <<'EOF'
import http.client, os, time, urllib.parse
u = urllib.parse.urlsplit(os.environ["base"])
c = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
c.request("GET", "/events/3?every=300")
r = c.getresponse()
start = time.monotonic()
first = r.read1(65536)
print(r.status, first.decode().strip(), "early" if time.monotonic() - start < 0.25 else "late")
print(len(r.read().splitlines()))
c.request("GET", "/events/3?every=0&fail=1")
r = c.getresponse()
try:
    r.read()
    print("clean")
except http.client.IncompleteRead:
    print("IncompleteRead")
EOF
check "python read1 and IncompleteRead" \
  "$(printf '200 {"event":1,"of":3} early\n2\nIncompleteRead')" "$(cat "$work/py.out")"

# Node's http client reads the trailer of a failed answer.
if command -v node >/dev/null; then
  node - >"$work/node.out" 2>&1 <<'EOF'
const http = require("http");
const req = http.get(process.env.base + "/events/2?every=0&fail=2",
                     {headers: {TE: "trailers"}}, (res) => {
  let lines = 0;
  res.on("data", (d) => { lines += d.toString().split("\n").length - 1; });
  res.on("end", () => {
    console.log(res.statusCode, lines, res.trailers["ostrevan-plugin-error-code"]);
    process.exit(0);
  });
});
req.setTimeout(10000, () => { console.log("timeout"); process.exit(1); });
EOF
  check "node reads the trailer" "200 2 echo-plugin: events failed on purpose" "$(cat "$work/node.out")"
fi

finish
