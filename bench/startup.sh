#!/usr/bin/env bash
# Wall time and peak memory of a normal plugin run against a minimal C program
# that writes one line to standard error, measured side by side in one run.
# Usage: bench/startup.sh [build-dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
exe=$build/src/vesh/main/vesh-plugin
floor=$build/bench/startup-floor  # bench/CMakeLists.txt, with -DVESH_BUILD_BENCH=ON
for program in "$exe" "$floor"; do
  [ -x "$program" ] || { echo "build $program first" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/examples/vesh_plugin_cfg.json" "$work/"
cd "$work"

hyperfine -N --warmup 20 --runs 300 --export-json times.json \
  "$floor" "$exe vesh_plugin_cfg.json" >/dev/null </dev/null

peak() {  # median peak RSS in KiB over 21 runs
  for _ in $(seq 21); do /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null </dev/null | tail -1; done |
    sort -n | sed -n 11p
}
floor_rss=$(peak "$floor")
plugin_rss=$(peak "$exe" vesh_plugin_cfg.json)

python3 - "$floor_rss" "$plugin_rss" <<'PY'
import json, sys
r = json.load(open("times.json"))["results"]
floor, plugin = (x["median"] for x in r)
frss, prss = int(sys.argv[1]), int(sys.argv[2])
print(f"wall time (median): C floor {floor*1e3:.3f} ms, plugin {plugin*1e3:.3f} ms, ratio {plugin/floor:.2f}")
print(f"peak RSS (median):  C floor {frss} KiB, plugin {prss} KiB, ratio {prss/frss:.2f}")
PY
