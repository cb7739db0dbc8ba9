#!/usr/bin/env python3
"""Throughput of a plugin's serving loop against the loop a C developer would
write instead (llhttp_echo_loop.c: 64 KiB reads, llhttp, answers flushed
before the next read) and against `cat`, over the same request files.

  bench/serve_throughput/serve_throughput.py [--build build] [--rounds 5]
      [--mode files|pipes|both] [--workloads small,large,mixed] [--before PLUGIN]
      [--deadline MS]

files: each program reads a request file on standard input and writes to
/dev/null; the figure is the process's own CPU time (user + system).
pipes: this process writes the requests into the program's standard input
and reads its answers from a pipe at the same time, so the pipe is part of
the figure; the figure is wall time.

The rounds alternate the programs; every figure is the median of the
rounds. Ratios compare the plugin's request rate with the llhttp loop's.
Before timing, each program's answers to each file are counted once: a
program that answers fewer requests than it was sent fails the run. Then its
heap allocations are counted (count_allocs.c, preloaded) over the whole file
and over its first request alone; the difference per further request is
printed as "allocations per request". A statically linked program loads no
preloaded library: the built echo-plugin's allocations are counted on
echo-plugin-dynamic, the same code linked dynamically (--count-plugin names
another).

With --deadline, the plugin also serves a copy of each file whose requests
all carry "Vesh-Timeout: MS" (a deadline each, none of which passes), as the
program "plugin+vt" in the same alternation, and the cost of the deadlines is
printed as the ratio of its rate to the plugin's.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# The programs the build makes for this script (bench/CMakeLists.txt, with
# -DVESH_BUILD_BENCH=ON), in <build>/bench/.
PROGRAMS = ["serve-throughput-drive", "llhttp-echo-loop", "count-allocs.so",
            "echo-plugin-dynamic"]


def built(build, name):
    path = os.path.join(build, "bench", name)
    if not os.path.exists(path):
        targets = " ".join(p.removesuffix(".so") for p in PROGRAMS)
        sys.exit(f"{path} is not built (cmake -S . -B {build} -DVESH_BUILD_BENCH=ON; "
                 f"cmake --build {build} --target echo-plugin {targets})")
    return path


HEADERS = (b"Host: plugin\r\nUser-Agent: bench/1.0\r\nAccept: */*\r\n"
           b"Content-Type: application/octet-stream\r\n")


def post(i, body):
    return (b"POST /echo/%d HTTP/1.1\r\n" % i + HEADERS + b"X-Request-Id: req-%d\r\n" % i +
            b"Content-Length: %d\r\n\r\n" % len(body) + body)


def chunked(i, body, pieces):
    step = max(1, len(body) // pieces)
    parts = [body[k:k + step] for k in range(0, len(body), step)]
    encoded = b"".join(b"%x\r\n" % len(p) + p + b"\r\n" for p in parts) + b"0\r\n\r\n"
    return (b"POST /echo/%d HTTP/1.1\r\n" % i + HEADERS + b"X-Request-Id: req-%d\r\n" % i +
            b"Transfer-Encoding: chunked\r\n\r\n" + encoded)


def workload(name):
    """The requests of the named workload, each one bytes object."""
    if name == "small":  # many small pipelined requests, five ordinary headers
        body = b"x" * 64
        return [post(i, body) for i in range(50000)]
    if name == "large":  # large bodies
        body = b"y" * (1 << 20)
        return [post(i, body) for i in range(64)]
    if name == "mixed":  # small and medium bodies, framed both ways, and bodiless GETs
        reqs = []
        for i in range(20000):
            kind = i % 8
            if kind < 4:
                reqs.append(post(i, b"s" * (16 + i % 200)))
            elif kind < 6:
                reqs.append(chunked(i, b"c" * (1024 + (i * 37) % 15000), 1 + i % 5))
            elif kind == 6:
                reqs.append(b"GET /echo/%d HTTP/1.1\r\n" % i + HEADERS +
                            b"X-Request-Id: req-%d\r\n\r\n" % i)
            else:
                reqs.append(post(i, b"m" * (64 * 1024 + i % 1000)))
        return reqs
    sys.exit(f"unknown workload {name}")


def count_allocations(counter, argv, path):
    """Heap allocations of one run of `argv` over the file at `path`."""
    with tempfile.NamedTemporaryFile(prefix="allocs.") as out, open(path, "rb") as f:
        env = dict(os.environ, LD_PRELOAD=counter, ALLOC_COUNT_FILE=out.name)
        subprocess.run(argv, stdin=f, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=env, check=True)
        text = open(out.name).read().strip()
    # A statically linked program loads no preloaded library.
    return int(text) if text else None


def run(driver, mode, argv, path):
    """One run through the driver: CPU and wall seconds, peak RSS in MiB."""
    out = subprocess.run([driver, mode, path] + argv, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{argv[0]} failed: {out.stderr.strip()}")
    cpu, wall, rss, _ = out.stdout.split()
    return {"cpu": float(cpu), "wall": float(wall), "rss": int(rss) / 1024}


def count_answers(argv, path):
    with open(path, "rb") as f:
        out = subprocess.run(argv, stdin=f, capture_output=True, check=True).stdout
    return out.count(b"HTTP/1.1 200 OK\r\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--plugin", help="default: <build>/examples/echo-plugin/echo-plugin")
    ap.add_argument("--config", default=os.path.join(ROOT, "examples/echo-plugin/echo_plugin_cfg.json"))
    ap.add_argument("--before", help="another build of the plugin, run beside it as \"before\"")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mode", choices=["files", "pipes", "both"], default="both")
    ap.add_argument("--workloads", default="small,large,mixed")
    ap.add_argument("--deadline", type=int, help="also run the plugin with this Vesh-Timeout")
    ap.add_argument("--count-plugin", help="the plugin whose allocations stand for the "
                    "plugin's (default: <build>/bench/echo-plugin-dynamic with the built "
                    "echo-plugin, else the plugin itself)")
    args = ap.parse_args()

    plugin = args.plugin or os.path.join(args.build, "examples/echo-plugin/echo-plugin")
    if not os.access(plugin, os.X_OK):
        sys.exit(f"{plugin} is not built (cmake --build {args.build} --target echo-plugin)")
    driver, llhttp_loop, counter, dynamic = (built(args.build, p) for p in PROGRAMS)
    count_plugin = args.count_plugin or (plugin if args.plugin else dynamic)
    programs = {"plugin": [plugin, args.config]}
    if args.before:
        programs["before"] = [args.before, args.config]
    if args.deadline is not None:
        programs["plugin+vt"] = [plugin, args.config]
    programs["llhttp"] = [llhttp_loop]
    programs["cat"] = ["cat"]
    modes = ["files", "pipes"] if args.mode == "both" else [args.mode]
    summary = []
    with tempfile.TemporaryDirectory(prefix="serve-throughput.") as tmp:
        for name in args.workloads.split(","):
            reqs = workload(name)
            count = len(reqs)
            path = os.path.join(tmp, name + ".http")
            first = os.path.join(tmp, name + ".first.http")
            with open(path, "wb") as f:
                f.writelines(reqs)
            with open(first, "wb") as f:
                f.write(reqs[0])
            paths = {p: path for p in programs}
            if args.deadline is not None:
                header = b"\r\nVesh-Timeout: %d\r\n" % args.deadline
                paths["plugin+vt"] = os.path.join(tmp, name + ".vt.http")
                with open(paths["plugin+vt"], "wb") as f:
                    f.writelines(r.replace(b"\r\n", header, 1) for r in reqs)
            size = os.path.getsize(path)
            del reqs  # the driver reads the file; keep this process small
            allocs = {}
            for prog in [p for p in programs if p != "cat"]:
                answered = count_answers(programs[prog], paths[prog])
                if answered != count:
                    sys.exit(f"{prog} answered {answered} of {count} {name} requests")
                argv = programs[prog]
                if argv[0] == plugin:
                    argv = [count_plugin] + argv[1:]
                whole = count_allocations(counter, argv, path)
                one = count_allocations(counter, argv, first)
                allocs[prog] = (None if whole is None or one is None else
                                (whole - one) / max(count - 1, 1))
            print(f"\n{name}: allocations per request: " +
                  ", ".join(f"{p} {'n/a (linked statically)' if a is None else f'{a:.1f}'}"
                            for p, a in allocs.items()))
            for mode in modes:
                results = {p: [] for p in programs}
                order = list(programs)
                for r in range(args.rounds):
                    k = r % len(order)
                    for p in order[k:] + order[:k]:  # alternate who goes first
                        results[p].append(run(driver, mode, programs[p], paths[p]))
                summary.append((name, mode) + report(name, mode, count, size, results))
        print_targets(summary)


def report(name, mode, count, size, results):
    key = "cpu" if mode == "files" else "wall"
    print(f"\n{name}: {count} requests, {size / 2**20:.1f} MiB; {mode} "
          f"({'CPU time of the process' if key == 'cpu' else 'wall time, through pipes'}), "
          f"median of {len(results['plugin'])} rounds")
    med = {p: {k: statistics.median(x[k] for x in rs) for k in ("cpu", "wall", "rss")}
           for p, rs in results.items()}
    print(f"  {'program':8s} {'seconds':>9s} {'requests/s':>12s} {'MB/s':>9s} {'peak RSS MiB':>13s} {'ratio':>7s}")
    for p, m in med.items():
        secs = max(m[key], 1e-6)
        ratio = med["llhttp"][key] / secs
        print(f"  {p:8s} {secs:9.3f} {count / secs:12.0f} {size / secs / 1e6:9.1f} {m['rss']:13.1f} {ratio:7.2f}")
    ratio = med['llhttp'][key] / max(med['plugin'][key], 1e-6)
    above = med['plugin']['rss'] - med['llhttp']['rss']
    print(f"  plugin / llhttp rate: {ratio:.2f}; peak RSS above llhttp: {above:.1f} MiB")
    if "before" in med:
        print(f"  before / llhttp rate: {med['llhttp'][key] / max(med['before'][key], 1e-6):.2f}")
    if "plugin+vt" in med:
        print(f"  plugin with Vesh-Timeout / without, rate: "
              f"{med['plugin'][key] / max(med['plugin+vt'][key], 1e-6):.3f}")
    return ratio, above


# The plugin's rate as a share of the llhttp loop's, per workload and mode,
# and the most peak RSS it may take beyond the loop's on the large workload.
RATE_TARGETS = {("small", "files"): 0.5, ("small", "pipes"): 0.5,
                ("large", "files"): 0.9, ("large", "pipes"): 0.9,
                ("mixed", "files"): 0.6, ("mixed", "pipes"): 0.9}
RSS_ABOVE_TARGET = {"large": 3.0}


def print_targets(summary):
    print("\ntargets (median ratios of this run)")
    for name, mode, ratio, above in summary:
        want = RATE_TARGETS.get((name, mode))
        if want is not None:
            print(f"  {name:6s} {mode:6s} rate {ratio:5.2f} of llhttp, target {want:.2f}: "
                  f"{'met' if ratio >= want else 'NOT met'}")
        limit = RSS_ABOVE_TARGET.get(name)
        if limit is not None:
            print(f"  {name:6s} {mode:6s} peak RSS {above:+.1f} MiB beside llhttp, at most "
                  f"{limit:.1f}: {'met' if above <= limit else 'NOT met'}")


if __name__ == "__main__":
    main()
