#!/usr/bin/env python3
"""The serving loop's workers against the loop without them, and against
several plugin processes, over pipes (tests/serve/workers_plugin.cc).

  bench/workers/workers_bench.py [--build build] [--rounds 5] [--only NAMES]

Each figure is the median of the rounds, whose sides alternate; a round
writes all its requests pipelined from one thread while another reads the
answers, from a process already started and warmed by one request. Every
answer is checked for its status.

  sleep   256 x GET /sleep/10: 8 workers, no workers, and 8 processes without
          workers taking 32 each at once; rates, and the peak memory (VmHWM)
          of the one process against the sum of the eight.
  spin    200 x GET /spin/N (N rounds of a hash: about 1 ms of CPU): 2 workers
          against none.
  echo    20,000 small POST /echo (a serial route): 4 workers against none.
  cancel  with 2 workers and nothing else in hand: GET /hold, then the
          cancel of it; the time from the cancel written to the held
          request's 499 read, which bounds the time to the handler's stop
          from above (p50, p99 over 200 cancels per round).

Build: cmake --build build --target workers-plugin (tests on).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


class Plugin:
    def __init__(self, path, config):
        self.cfg = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        json.dump(dict({"logLevel": "WARN"}, **config), self.cfg)
        self.cfg.close()
        self.proc = subprocess.Popen([path, self.cfg.name], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.buf = b""
        self.exchange(get("/sleep/0"), 1)  # started and warm

    def answers(self, count):
        """Reads `count` answers; returns their statuses."""
        statuses = []
        out = self.proc.stdout
        while len(statuses) < count:
            end = self.buf.find(b"\r\n\r\n")
            if end >= 0:
                head = self.buf[:end]
                at = head.find(b"Content-Length: ")
                length = int(head[at + 16:head.find(b"\r\n", at)]) if at >= 0 else 0
                if len(self.buf) >= end + 4 + length:
                    statuses.append(int(head[9:12]))
                    self.buf = self.buf[end + 4 + length:]
                    continue
            more = out.read1(1 << 16)
            if not more:
                raise RuntimeError("plugin ended after %d answers" % len(statuses))
            self.buf += more
        return statuses

    def write(self, wire):
        self.proc.stdin.write(wire)
        self.proc.stdin.flush()

    def exchange(self, wire, count):
        writer = threading.Thread(target=self.write, args=(wire,))
        writer.start()
        statuses = self.answers(count)
        writer.join()
        return statuses

    def peak_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def close(self):
        self.proc.stdin.close()
        self.proc.stdout.read()
        self.proc.wait()
        os.unlink(self.cfg.name)


def get(path, extra=b""):
    return b"GET " + path.encode() + b" HTTP/1.1\r\nHost: b\r\n" + extra + b"\r\n"


def timed(plugin, wire, count, status=200):
    start = time.perf_counter()
    statuses = plugin.exchange(wire, count)
    elapsed = time.perf_counter() - start
    if any(s != status for s in statuses):
        raise RuntimeError("unexpected statuses %s" % sorted(set(statuses)))
    return elapsed


def med(xs):
    return statistics.median(xs)


def bench_sleep(path, rounds):
    n = 256
    wire = get("/sleep/10") * n
    rates = {"8 workers": [], "no workers": [], "8 processes": []}
    rss = {"8 workers": [], "8 processes": []}
    for _ in range(rounds):
        p = Plugin(path, {"workers": 8, "maxInFlight": 16})
        rates["8 workers"].append(n / timed(p, wire, n))
        rss["8 workers"].append(p.peak_kib())
        p.close()
        p = Plugin(path, {})
        rates["no workers"].append(n / timed(p, wire, n))
        p.close()
        procs = [Plugin(path, {}) for _ in range(8)]
        part = get("/sleep/10") * (n // 8)
        threads = [threading.Thread(target=timed, args=(q, part, n // 8)) for q in procs]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        rates["8 processes"].append(n / (time.perf_counter() - start))
        rss["8 processes"].append(sum(q.peak_kib() for q in procs))
        for q in procs:
            q.close()
    r = {k: med(v) for k, v in rates.items()}
    m = {k: med(v) for k, v in rss.items()}
    print("sleep 10 ms x 256: %s" % ", ".join("%s %.0f/s" % kv for kv in r.items()))
    print("  8 workers / no workers: %.2f (target >= %.1f)" %
          (r["8 workers"] / r["no workers"], 0.8 * 8))
    print("  8 workers / 8 processes: %.2f (target >= 0.9), peak memory %d KiB / %d KiB = %.2f"
          " (target <= 0.3)" % (r["8 workers"] / r["8 processes"], m["8 workers"],
                                m["8 processes"], m["8 workers"] / m["8 processes"]))


def calibrate(path):
    p = Plugin(path, {})
    n = 200_000
    while True:
        t = timed(p, get("/spin/%d" % n) * 20, 20) / 20
        if t >= 0.001 or n > 1 << 34:
            break
        n = int(n * 0.001 / max(t, 1e-6) * 1.05)
    p.close()
    return n


def bench_spin(path, rounds):
    n = calibrate(path)
    count = 200
    wire = get("/spin/%d" % n) * count
    rates = {"2 workers": [], "no workers": []}
    for _ in range(rounds):
        for name, cfg in (("2 workers", {"workers": 2}), ("no workers", {})):
            p = Plugin(path, cfg)
            rates[name].append(count / timed(p, wire, count))
            p.close()
    r = {k: med(v) for k, v in rates.items()}
    print("spin %d rounds (about 1 ms) x %d: 2 workers %.0f/s, no workers %.0f/s: %.2f"
          " (target >= 1.6)" % (n, count, r["2 workers"], r["no workers"],
                                r["2 workers"] / r["no workers"]))


def bench_echo(path, rounds):
    count = 20_000
    body = b"x" * 32
    wire = (b"POST /echo HTTP/1.1\r\nHost: b\r\nContent-Length: %d\r\n\r\n" % len(body) +
            body) * count
    rates = {"4 workers": [], "no workers": []}
    plugins = {"4 workers": Plugin(path, {"workers": 4}), "no workers": Plugin(path, {})}
    for _ in range(rounds):
        for name, p in plugins.items():
            rates[name].append(count / timed(p, wire, count))
    for p in plugins.values():
        p.close()
    r = {k: med(v) for k, v in rates.items()}
    print("echo (serial route) x %d: 4 workers %.0f/s, no workers %.0f/s: %.3f"
          " (target >= 0.95)" % (count, r["4 workers"], r["no workers"],
                                 r["4 workers"] / r["no workers"]))


def bench_cancel(path, rounds):
    p = Plugin(path, {"workers": 2})
    p50s, p99s = [], []
    for _ in range(rounds):
        lat = []
        for i in range(200):
            rid = b"h%d" % i
            p.write(get("/hold", b"X-Request-Id: " + rid + b"\r\n"))
            time.sleep(0.002)  # running, and the loop idle again
            cancel = (b"POST /.vesh/cancel HTTP/1.1\r\nHost: b\r\nVesh-Cancel: " + rid +
                      b"\r\nContent-Length: 0\r\n\r\n")
            start = time.perf_counter()
            p.write(cancel)
            if p.answers(1) != [499]:
                raise RuntimeError("the held request was not cancelled")
            lat.append(time.perf_counter() - start)
            p.answers(1)
        lat.sort()
        p50s.append(lat[len(lat) // 2] * 1e3)
        p99s.append(lat[int(len(lat) * 0.99) - 1] * 1e3)
    p.close()
    print("cancel to 499 read: p50 %.3f ms, p99 %.3f ms (target p99 <= 1 ms)" %
          (med(p50s), med(p99s)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--only", default="sleep,spin,echo,cancel")
    args = ap.parse_args()
    path = os.path.join(args.build, "tests", "serve", "workers-plugin")
    if not os.path.exists(path):
        sys.exit("%s is not built (cmake --build %s --target workers-plugin)" % (path, args.build))
    benches = {"sleep": bench_sleep, "spin": bench_spin, "echo": bench_echo,
               "cancel": bench_cancel}
    for name in args.only.split(","):
        benches[name](path, args.rounds)


if __name__ == "__main__":
    main()
