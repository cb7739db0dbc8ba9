#!/usr/bin/env bash
# curl uploading into the streaming routes of stream-plugin through socat
# (tests/examples/socat_fixture.sh).
# usage: stream_curl_test.sh <stream-plugin> <config.json>
set -uo pipefail
plugin=$1 config=$2
source "$(dirname "$0")/../examples/socat_fixture.sh"

# An early 401 to a 100 MiB upload: curl sends "Expect: 100-continue" and
# waits; the answer comes without a "100 Continue", says close, and nobody
# waits for the body. With --expect100-timeout past --max-time, a plugin
# that sat on the head instead of answering would fail the run.
head -c $((100 << 20)) /dev/zero >"$work/big"
status=$(curl -sS --max-time 20 --expect100-timeout 30 -o "$work/deny.b" -D "$work/deny.h" \
  -w '%{http_code}' --data-binary @"$work/big" "$base/deny")
check "early answer" 401 "$status"
check "early answer closes" 1 "$(grep -ci '^Connection: close' "$work/deny.h")"
check "no 100 Continue" 0 "$(grep -c '100 Continue' "$work/deny.h")"

# The same upload into a route that reads it: the 100 comes on its first read.
check "read after 100" "$((100 << 20)) $(python3 -c 'import zlib; print(zlib.crc32(bytes(100 << 20)))')" \
  "$(curl -sS --max-time 20 --expect100-timeout 30 --data-binary @"$work/big" "$base/read/all/0")"
finish
