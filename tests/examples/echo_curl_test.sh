#!/usr/bin/env bash
# curl talking to the echo plugin through socat (socat_fixture.sh).
# usage: echo_curl_test.sh <echo-plugin> <config.json>
set -uo pipefail
plugin=$1 config=$2
source "$(dirname "$0")/socat_fixture.sh"

fetch() {  # fetch <name> <curl args...>: headers to $work/<name>.h, body to $work/<name>.b
  local name=$1; shift
  curl -sS --max-time 10 -D "$work/$name.h" -o "$work/$name.b" -w '%{http_code}' "$@"
}
header() {  # header <name> <key>
  grep -i "^$2:" "$work/$1.h" | head -1 | cut -d' ' -f2- | tr -d '\r'
}

check "echo status" 200 "$(fetch echo -X POST --data-binary 'hello curl' -H 'Content-Type: text/x-demo' "$base/echo/7")"
check "echo body" "hello curl" "$(cat "$work/echo.b")"
check "echo id header" 7 "$(header echo X-Echo-Id)"
check "echo content type" text/x-demo "$(header echo Content-Type)"
check "echo framed by length" 10 "$(header echo Content-Length)"

check "item status" 200 "$(fetch item -H 'X-Request-Id: curl-42' "$base/items/42")"
check "item body" '{"id":42,"name":"item 42"}' "$(cat "$work/item.b")"
check "request id echoed" curl-42 "$(header item X-Request-Id)"

# Two requests on one connection, hence one plugin process.
curl -sS --max-time 10 -v "$base/items/1" "$base/items/2" 2>"$work/pair.v" >"$work/pair.b"
check "second request reuses the connection" 1 "$(grep -c 'Re-using existing connection' "$work/pair.v")"
check "both answers" '{"id":1,"name":"item 1"}{"id":2,"name":"item 2"}' "$(cat "$work/pair.b")"

check "no route" 404 "$(fetch missing "$base/items/x1")"
check "error code header" "serve: no route for path /items/x1" "$(header missing Ostrevan-Plugin-Error-Code)"
check "error content type" text/plain "$(header missing Content-Type)"
check "handler error" 500 "$(fetch fail "$base/fail")"
check "handler error body" "echo-plugin: asked to fail" "$(cat "$work/fail.b")"

# A handler that throws gets 500, and the same plugin serves the next
# request on the connection.
curl -sS --max-time 10 -D "$work/throw.h" -o /dev/null -w '%{http_code}\n' "$base/throw" --next \
  -o /dev/null -w '%{http_code}\n' "$base/items/1" >"$work/throw.out"
check "throw, then serve on" "500 200" "$(tr '\n' ' ' <"$work/throw.out" | sed 's/ $//')"
check "throw error code" "serve: handler threw std::runtime_error: echo-plugin: asked to throw" \
  "$(header throw Ostrevan-Plugin-Error-Code)"

check "noisy status" 200 "$(fetch noisy "$base/noisy")"
check "noisy body" quiet "$(cat "$work/noisy.b")"
check "health" '{"status":"ok"}' "$(fetch health "$base/health" >/dev/null; cat "$work/health.b")"
check "version status" 200 "$(fetch version "$base/version")"
check "version is JSON" application/json "$(header version Content-Type)"

# The handshake, as any HTTP client sends it; without its header, OPTIONS *
# keeps its old answer.
check "handshake status" 200 \
  "$(fetch handshake -X OPTIONS --request-target '*' -H 'Vesh-Protocol: 1' "$base/")"
check "handshake protocol" 1 "$(header handshake Vesh-Protocol)"
check "handshake names the plugin" 1 "$(grep -c '^{"protocol":1,"name":"echo-plugin",' "$work/handshake.b")"
check "plain OPTIONS *" 404 "$(fetch star -X OPTIONS --request-target '*' "$base/")"

# A request the loop refuses (a bad escape in its target) gets 400 and the
# same plugin serves on: one connection, one process.
curl -sS --max-time 10 -v -o /dev/null -w '%{http_code}\n' "$base/items/1" --next \
  -o /dev/null -w '%{http_code}\n' -H 'X-Request-Id: bad-1' "$base/x?tag=%zz" --next \
  -o /dev/null -w '%{http_code}\n' "$base/items/2" 2>"$work/refused.v" >"$work/refused.out"
check "refused, then serve on" "200 400 200" "$(tr '\n' ' ' <"$work/refused.out" | sed 's/ $//')"
check "refused on the same connection" 2 "$(grep -c 'Re-using existing connection' "$work/refused.v")"
check "refused answer keeps its id" 1 "$(grep -c '< X-Request-Id: bad-1' "$work/refused.v")"

# The caller's budget stops the sleeping handler at its deadline: well
# under the second it would sleep (a generous bound; only a hang fails).
read -r code took < <(curl -sS --max-time 10 -o /dev/null -w '%{http_code} %{time_total}\n' \
  -H 'Vesh-Timeout: 200' "$base/sleep/1000")
check "deadline" 504 "$code"
check "deadline well under the sleep" yes "$(awk -v t="$took" 'BEGIN { print (t < 0.9) ? "yes" : "no" }')"
check "sleep without a deadline" "200 300" "$(fetch slept "$base/sleep/300") $(cat "$work/slept.b")"

head -c $((9 * 1024 * 1024)) /dev/zero >"$work/big"
check "body over the limit" 413 "$(fetch big -X POST --data-binary @"$work/big" "$base/echo/1")"
check "header block over the limit" 431 \
  "$(fetch pad -H "X-Pad: $(head -c 70000 /dev/zero | tr '\0' p)" "$base/items/1")"

# Uploads into the streaming checksum route, which reads them as they arrive:
# a 64 MiB file by its length and chunked (curl -T, with its "Expect:
# 100-continue"), the second followed by a request on the same connection.
head -c $((64 << 20)) /dev/urandom >"$work/big"
want=$(python3 -c 'import sys, zlib
d = open(sys.argv[1], "rb").read()
print("{\"bytes\":%d,\"crc32\":%d}" % (len(d), zlib.crc32(d)))' "$work/big")
check "checksum by length" "$want" \
  "$(curl -sS --max-time 60 --data-binary @"$work/big" "$base/checksum")"
curl -sS --max-time 60 -v -X POST -T "$work/big" -H 'Transfer-Encoding: chunked' "$base/checksum" \
  --next "$base/items/5" 2>"$work/upload.v" >"$work/upload.b"
check "checksum chunked, then serve on" "$want"'{"id":5,"name":"item 5"}' "$(cat "$work/upload.b")"
check "chunked upload sent chunked" 1 "$(grep -c '> Transfer-Encoding: chunked' "$work/upload.v")"
check "upload on one connection" 1 "$(grep -c 'Re-using existing connection' "$work/upload.v")"

# The full-duplex echo sends the upload back while it arrives: the same 64
# MiB by its length (with curl's "Expect: 100-continue", which the loop
# answers before the echo's head) and chunked, then a request on the same
# connection.
curl -sS --max-time 60 -v --data-binary @"$work/big" "$base/echo-stream" \
  -o "$work/echoed.b" 2>"$work/echoed.v"
check "echo-stream by length" yes "$(cmp -s "$work/big" "$work/echoed.b" && echo yes)"
check "echo-stream continued" 1 "$(grep -c '< HTTP/1.1 100 Continue' "$work/echoed.v")"
curl -sS --max-time 60 -X POST -T "$work/big" -H 'Transfer-Encoding: chunked' \
  "$base/echo-stream" -o "$work/echoed2.b" --next -o "$work/after.b" "$base/items/6"
check "echo-stream chunked" yes "$(cmp -s "$work/big" "$work/echoed2.b" && echo yes)"
check "echo-stream, then serve on" '{"id":6,"name":"item 6"}' "$(cat "$work/after.b")"

finish
