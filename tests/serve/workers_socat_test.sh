#!/usr/bin/env bash
# echo-plugin with workers behind socat on 127.0.0.1 (tests/examples/
# socat_fixture.sh): a raw socket that pipelines sleeps of random lengths
# (a parallel route) between echoes (a serial one) gets every answer in
# order; curl sleeps and cancels.
# usage: workers_socat_test.sh <echo-plugin>
set -uo pipefail
plugin=$1
config=$(mktemp)
printf '{"logLevel":"WARN","workers":4}\n' >"$config"
source "$(dirname "$0")/../examples/socat_fixture.sh"
trap 'cleanup; rm -f "$config"' EXIT

check "pipelined in order" "ok 24" "$(python3 - "$port" <<'PY'
import random, socket, sys
random.seed(23)
sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
wire, expected = b"", []
for i in range(24):
    if i % 3 == 2:
        body = b"echo %d" % i
        wire += (b"POST /echo/%d HTTP/1.1\r\nHost: t\r\nX-Request-Id: r%d\r\n"
                 b"Content-Length: %d\r\n\r\n" % (i, i, len(body))) + body
        expected.append((b"r%d" % i, body))
    else:
        ms = random.randint(0, 40)
        wire += b"GET /sleep/%d HTTP/1.1\r\nHost: t\r\nX-Request-Id: r%d\r\n\r\n" % (ms, i)
        expected.append((b"r%d" % i, b"%d" % ms))
sock.sendall(wire)
data, got = b"", []
while len(got) < len(expected):
    head_end = data.find(b"\r\n\r\n")
    if head_end >= 0:
        head = data[:head_end].split(b"\r\n")
        fields = {k.lower(): v for k, _, v in (l.partition(b": ") for l in head[1:])}
        length = int(fields.get(b"content-length", b"0"))
        if len(data) >= head_end + 4 + length:
            got.append((fields.get(b"x-request-id"), data[head_end + 4:head_end + 4 + length]))
            data = data[head_end + 4 + length:]
            continue
    chunk = sock.recv(65536)
    if not chunk:
        break
    data += chunk
print("ok %d" % len(got) if got == expected else "got %r" % got)
PY
)"

check "curl sleep" "200 25" "$(curl -sS --max-time 20 -w '%{http_code} ' -o /dev/null "$base/sleep/5")$(curl -sS --max-time 20 "$base/sleep/25" | head -c 2)"
check "curl cancel of nothing" '{"state":"unknown"}' \
  "$(curl -sS --max-time 20 -X POST -H 'Vesh-Cancel: nobody' "$base/.vesh/cancel")"
finish
