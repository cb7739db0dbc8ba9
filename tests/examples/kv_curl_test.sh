#!/usr/bin/env bash
# curl talking to the key-value plugin through socat (socat_fixture.sh), which
# starts one plugin per connection: the store lives as long as one connection.
# usage: kv_curl_test.sh <kv-plugin> <config.json>
set -uo pipefail
plugin=$1 config=$2
source "$(dirname "$0")/socat_fixture.sh"

header() {  # header <file> <key>: the first value of <key> in a header dump
  grep -i "^$2:" "$1" | head -1 | cut -d' ' -f2- | tr -d '\r'
}

# One connection, hence one plugin and one store, for a whole session:
# --next starts the next request on the same connection.
curl -sS --max-time 20 -v \
  -X PUT --data-binary 'hello' -H 'Content-Type: text/plain' -o /dev/null -w '%{http_code}\n' "$base/kv/a" --next \
  -o "$work/get.b" -D "$work/get.h" -w '%{http_code}\n' "$base/kv/a" --next \
  -I -w '%{http_code}\n' "$base/kv/a" --next \
  -X POST -d x -o /dev/null -D "$work/post.h" -w '%{http_code}\n' "$base/kv/a" --next \
  -o "$work/list.b" -w '%{http_code}\n' "$base/kv?prefix=&limit=5" --next \
  -X DELETE -o /dev/null -w '%{http_code}\n' "$base/kv/a" --next \
  -o /dev/null -w '%{http_code}\n' "$base/kv/a" \
  >"$work/session.out" 2>"$work/session.v"
check "session statuses" "201 200 200 405 200 204 404" \
  "$(grep -E '^[0-9]{3}$' "$work/session.out" | tr '\n' ' ' | sed 's/ $//')"
check "session on one connection" 6 "$(grep -c 'Re-using existing connection' "$work/session.v")"
check "GET body" hello "$(cat "$work/get.b")"
check "GET type" text/plain "$(header "$work/get.h" Content-Type)"
# curl -I prints the head: a GET's Content-Length, and curl reads no body.
check "HEAD length" 5 "$(header "$work/session.out" Content-Length)"
check "HEAD no excess" 0 "$(grep -ci 'excess' "$work/session.v")"
check "405 Allow" "DELETE, GET, HEAD, OPTIONS, PUT" "$(header "$work/post.h" Allow)"
check "listing" '{"keys":["a"],"truncated":false}' "$(cat "$work/list.b")"

# 3 MiB with curl's own "Expect: 100-continue": the plugin answers 100 at
# once. Were it silent, curl would wait --expect100-timeout (30 s) and the
# 10 s limit would fail the run; the body reached the store either way.
head -c $((3 * 1024 * 1024)) /dev/urandom >"$work/big"
check "upload status" 201 "$(curl -sS --max-time 10 --expect100-timeout 30 -v -X PUT \
  --data-binary @"$work/big" -o /dev/null -w '%{http_code}' "$base/kv/big" 2>"$work/big.v")"
check "upload sent Expect" 1 "$(grep -c '^> Expect: 100-continue' "$work/big.v")"
check "upload got 100" 1 "$(grep -c '^< HTTP/1.1 100 Continue' "$work/big.v")"
# A new connection is a new plugin with an empty store, so the upload is
# checked on its own connection.
curl -sS --max-time 10 -X PUT --data-binary @"$work/big" -o /dev/null "$base/kv/big" --next \
  -o "$work/big.back" "$base/kv/big"
check "upload stored whole" "$(sha256sum <"$work/big")" "$(sha256sum <"$work/big.back")"

check "version names the plugin" kv-plugin \
  "$(curl -sS --max-time 10 "$base/version" | python3 -c 'import json,sys; print(json.load(sys.stdin)["name"])')"

# The export streams every entry as a JSON line, chunked, on one connection.
curl -sS --max-time 10 -X PUT -d 1 -H 'Content-Type: text/plain' -o /dev/null "$base/kv/a" --next \
  -X PUT -d 2 -o /dev/null "$base/kv/b" --next -D "$work/export.h" -o "$work/export.b" \
  "$base/kv-export"
check "export chunked" 1 "$(grep -ci '^transfer-encoding: chunked' "$work/export.h")"
check "export lines" '{"key":"a","type":"text/plain","value":"1"}
{"key":"b","type":"application/x-www-form-urlencoded","value":"2"}' "$(cat "$work/export.b")"

finish
