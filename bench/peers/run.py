#!/usr/bin/env python3
"""Echo calls over stdio: the host library calling echo-plugin against the
stdio RPC libraries plugin authors pick instead, vscode-jsonrpc and the MCP
TypeScript SDK on Node, each a client that spawns its server.

  bench/peers/run.py [--build build] [--rounds 5] [--seconds 2] [--warmup 1]
      [--json results.json] [--baseline OLD/bench/peers-echo-host]

Rows: 64-byte and 64 KiB bodies, one call at a time and 64 in flight; every
answer is checked against the body sent. Each run of a side spawns its
server, times the spawn to the first answer, warms up, then makes calls for
--seconds. Figures: calls per second; CPU per call (client and server, user
+ system); the server's peak RSS; spawn to first answer. On the 64-byte
one-at-a-time row the minimal C client (../host_call_floor.c) runs too, as
the floor of the host library. With --baseline, a peers-echo-host built
from another commit runs every row too, against the same echo-plugin: the
before and after of a change, measured in the same rounds.

The rounds alternate the sides (their order rotates each round); every
figure is the median of the rounds, every ratio the median of the ratios
within a round.

Set-up, done when needed: the npm packages pinned in package-lock.json are
installed into <build>/bench-peers/node_modules (npm ci), the JavaScript
files copied beside them, and the C++ side (peers-echo-host, echo-plugin)
built in <build>, which needs -DVESH_BUILD_BENCH=ON.
"""
import argparse
import filecmp
import json
import os
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CLK_TCK = os.sysconf("SC_CLK_TCK")

ROWS = [(64, 1), (64, 64), (65536, 1), (65536, 64)]
OURS = "host"
FLOOR = "floor"
BASE = "base"
PEERS = ["jsonrpc", "mcp"]
NAMES = {
    "host": "host library",
    "floor": "C client",
    "base": "baseline",
    "jsonrpc": "vscode-jsonrpc",
    "mcp": "MCP SDK",
}
JS_FILES = ["bench_common.js", "jsonrpc_client.js", "jsonrpc_server.js", "mcp_client.mjs",
            "mcp_server.mjs"]


def row_name(row):
    body, in_flight = row
    size = "64 KiB" if body == 65536 else f"{body} B"
    return f"{size}, {'1 at a time' if in_flight == 1 else f'{in_flight} in flight'}"


def sides_of(row):
    ours = [OURS, BASE] if BASELINE else [OURS]
    return ours + [FLOOR] + PEERS if row == (64, 1) else ours + PEERS


BASELINE = None  # the --baseline binary, when given


def set_up(build):
    for tool in ("node", "npm"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed (apt-get install nodejs npm)")
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        sys.exit(f"{build} is not configured (cmake -S . -B {build} -G Ninja "
                 "-DVESH_BUILD_BENCH=ON)")
    built = subprocess.run(["cmake", "--build", build, "--target", "echo-plugin",
                            "peers-echo-host"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
    if built.returncode != 0:
        sys.exit(built.stdout + f"\ncannot build the C++ side in {build} "
                 "(it needs -DVESH_BUILD_BENCH=ON and the examples)")
    peers = os.path.join(build, "bench-peers")
    os.makedirs(peers, exist_ok=True)
    lock = os.path.join(HERE, "package-lock.json")
    installed_lock = os.path.join(peers, "package-lock.json")
    if not (os.path.isdir(os.path.join(peers, "node_modules")) and os.path.exists(installed_lock)
            and filecmp.cmp(lock, installed_lock, shallow=False)):
        for name in ("package.json", "package-lock.json"):
            shutil.copy(os.path.join(HERE, name), peers)
        print(f"installing the npm peers into {peers}", file=sys.stderr)
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=peers,
                       check=True)
    for name in JS_FILES:
        shutil.copy(os.path.join(HERE, name), peers)
    return peers


def command(side, row, args, peers):
    body, in_flight = row
    timing = ["--body", str(body), "--in-flight", str(in_flight), "--seconds", str(args.seconds),
              "--warmup", str(args.warmup)]
    if side in (OURS, FLOOR):
        return [os.path.join(args.build, "bench", "peers-echo-host"), "--side", side] + timing
    if side == BASE:
        return [BASELINE, "--side", "host", "--plugin",
                os.path.join(args.build, "examples", "echo-plugin", "echo-plugin"), "--config",
                os.path.join(ROOT, "examples", "echo-plugin", "echo_plugin_cfg.json")] + timing
    client = {"jsonrpc": "jsonrpc_client.js", "mcp": "mcp_client.mjs"}[side]
    return ["node", os.path.join(peers, client)] + timing


def run_once(side, row, args, peers):
    """One run of one side: its figures, or the end of the benchmark when its
    client fails (a wrong answer among them)."""
    cmd = command(side, row, args, peers)
    try:
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=args.seconds + args.warmup + 120)
    except subprocess.TimeoutExpired:
        sys.exit(f"{NAMES[side]}, {row_name(row)}: no result in time ({' '.join(cmd)})")
    if done.returncode != 0:
        sys.exit(f"{NAMES[side]}, {row_name(row)} failed (status {done.returncode}):\n"
                 f"{done.stderr}")
    out = json.loads(done.stdout.strip().splitlines()[-1])
    calls = out["calls"]
    cpu = out["client_cpu_s"] + out["server_cpu_ticks"] / CLK_TCK
    return {
        "calls_per_s": calls / out["seconds"],
        "cpu_us_per_call": cpu / calls * 1e6,
        "server_rss_mib": out["server_peak_rss_kib"] / 1024,
        "first_answer_ms": out["first_answer_s"] * 1000,
        "raw": out,
    }


METRICS = ["calls_per_s", "cpu_us_per_call", "server_rss_mib", "first_answer_ms"]


def ratio(rounds, row, a, b, metric):
    """The median over the rounds of a's figure over b's."""
    return statistics.median(r[row][a][metric] / r[row][b][metric] for r in rounds)


def median(rounds, row, side, metric):
    return statistics.median(r[row][side][metric] for r in rounds)


def print_table(rounds):
    print(f"{'row':<22}{'side':<16}{'calls/s':>10}{'CPU us/call':>13}{'server RSS MiB':>16}"
          f"{'first answer ms':>17}")
    for row in ROWS:
        for i, side in enumerate(sides_of(row)):
            print(f"{row_name(row) if i == 0 else '':<22}{NAMES[side]:<16}"
                  f"{median(rounds, row, side, 'calls_per_s'):>10.0f}"
                  f"{median(rounds, row, side, 'cpu_us_per_call'):>13.1f}"
                  f"{median(rounds, row, side, 'server_rss_mib'):>16.1f}"
                  f"{median(rounds, row, side, 'first_answer_ms'):>17.1f}")
    print()
    print("ratios, host library against each peer: calls/s ours/peer; CPU per call, server RSS "
          "and first answer peer/ours (times less)")
    print(f"{'row':<22}{'peer':<16}{'calls/s':>10}{'CPU/call':>13}{'server RSS':>16}"
          f"{'first answer':>17}")
    for row in ROWS:
        others = ([BASE] if BASELINE else []) + ([FLOOR] if row == (64, 1) else []) + PEERS
        for i, peer in enumerate(others):
            print(f"{row_name(row) if i == 0 else '':<22}{NAMES[peer]:<16}"
                  f"{ratio(rounds, row, OURS, peer, 'calls_per_s'):>10.2f}"
                  f"{ratio(rounds, row, peer, OURS, 'cpu_us_per_call'):>13.2f}"
                  f"{ratio(rounds, row, peer, OURS, 'server_rss_mib'):>16.2f}"
                  f"{ratio(rounds, row, peer, OURS, 'first_answer_ms'):>17.2f}")


def print_targets(rounds):
    """One line per target of the host library's calls that this benchmark
    measures, met or not met."""
    def verdict(ok):
        return "met" if ok else "NOT met"

    def against_peers(row, at_least):
        ratios = {p: ratio(rounds, row, OURS, p, "calls_per_s") for p in PEERS}
        text = ", ".join(f"{r:.2f} x {NAMES[p]}" for p, r in ratios.items())
        return all(r >= at_least for r in ratios.values()), text

    print()
    floor = ratio(rounds, (64, 1), OURS, FLOOR, "calls_per_s")
    print(f"target: host library one at a time (64 B) at least 0.9 of the C client's calls/s: "
          f"{floor:.2f} -> {verdict(floor >= 0.9)}")
    ok, text = against_peers((65536, 1), 10)
    print(f"target: 64 KiB one at a time at least 10 x each peer's calls/s: {text} -> "
          f"{verdict(ok)}")
    for body in (64, 65536):
        row = (body, 64)
        ok, text = against_peers(row, 5)
        print(f"target: {row_name(row)} at least 5 x each peer's calls/s: {text} -> "
              f"{verdict(ok)}")


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=2.0, help="timed calls per run")
    ap.add_argument("--warmup", type=float, default=1.0,
                    help="untimed calls before them (the Node sides' JIT warms up)")
    ap.add_argument("--json", help="also write every run's figures to this file")
    ap.add_argument("--baseline", help="a peers-echo-host from another build, run as one more "
                    "side (before and after a change)")
    args = ap.parse_args()
    global BASELINE
    BASELINE = os.path.abspath(args.baseline) if args.baseline else None
    if args.rounds < 1:
        sys.exit("--rounds must be at least 1")
    args.build = os.path.abspath(args.build)
    peers = set_up(args.build)

    load_before = load_average()
    rounds = []
    for r in range(args.rounds):
        results = {}
        for row in ROWS:
            sides = sides_of(row)
            shift = r % len(sides)
            results[row] = {}
            for side in sides[shift:] + sides[:shift]:
                results[row][side] = run_once(side, row, args, peers)
        rounds.append(results)
        print(f"round {r + 1}/{args.rounds} done (load {load_average()})", file=sys.stderr)

    node = subprocess.run(["node", "--version"], stdout=subprocess.PIPE, text=True).stdout.strip()
    print(f"node {node}, {args.rounds} rounds of {args.seconds} s timed calls after "
          f"{args.warmup} s warm-up per run, medians")
    print(f"load average (1, 5, 15 min): before {load_before}, after {load_average()}")
    print()
    print_table(rounds)
    print_targets(rounds)
    if args.json:
        with open(args.json, "w") as f:
            json.dump([{row_name(row): {NAMES[s]: v for s, v in res.items()}
                        for row, res in rnd.items()} for rnd in rounds], f, indent=1)


if __name__ == "__main__":
    main()
