'use strict';
// What the Node clients of run.py share: their options, the bodies they
// send, the timed loop and the figures read from /proc. They print one JSON
// line, as peers-echo-host does:
//
//   {"calls":9120,"seconds":2.0004,"client_cpu_s":1.83,"server_cpu_ticks":151,
//    "server_peak_rss_kib":61234,"first_answer_s":0.1942}
const fs = require('fs');

function parseOptions(argv) {
  const o = { body: 64, inFlight: 1, seconds: 2.0, warmup: 0.5 };
  const keys = {
    '--body': 'body',
    '--in-flight': 'inFlight',
    '--seconds': 'seconds',
    '--warmup': 'warmup',
  };
  for (let i = 0; i < argv.length; i += 2) {
    const key = keys[argv[i]];
    const value = Number(argv[i + 1]);
    if (key === undefined || !Number.isFinite(value)) {
      throw new Error(`bad option ${argv[i]} ${argv[i + 1]}`);
    }
    o[key] = value;
  }
  if (o.inFlight < 1) throw new Error('--in-flight must be at least 1');
  return o;
}

// 67 bodies (more than the calls in flight, so an answer to another call
// never passes the check), printable, each different from its first byte
// on; echo_host.cc builds the same.
function makeBodies(size) {
  const alphabet = '0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ';
  const bodies = [];
  for (let k = 0; k < 67; ++k) {
    const chars = new Array(size);
    for (let j = 0; j < size; ++j) {
      chars[j] = alphabet[(j * 7 + k * 13 + (j >> 6)) % alphabet.length];
    }
    bodies.push(chars.join(''));
  }
  return bodies;
}

// utime + stime of the whole process, in clock ticks.
function processCpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

function peakRssKib(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const line = status.split('\n').find((l) => l.startsWith('VmHWM:'));
  if (line === undefined) throw new Error(`no VmHWM for process ${pid}`);
  return parseInt(line.slice(6), 10);
}

// Keeps `window` calls in flight until `seconds` have passed, then waits for
// the rest; returns the calls answered. `call(k)` makes call k and checks
// its answer (it throws on a wrong one).
async function callFor(seconds, window, call) {
  const end = performance.now() + seconds * 1000;
  let next = 0;
  const worker = async () => {
    while (performance.now() < end) await call(next++);
  };
  await Promise.all(Array.from({ length: window }, worker));
  return next;
}

// Times the calls of o.inFlight in flight after a warm-up; the server is
// `pid`, which has answered once already.
async function measure(o, pid, call) {
  await callFor(o.warmup, o.inFlight, call);
  const serverBefore = processCpuTicks(pid);
  const clientBefore = process.cpuUsage();
  const start = performance.now();
  const calls = await callFor(o.seconds, o.inFlight, call);
  const seconds = (performance.now() - start) / 1000;
  const cpu = process.cpuUsage(clientBefore);
  return {
    calls,
    seconds,
    client_cpu_s: (cpu.user + cpu.system) / 1e6,
    server_cpu_ticks: processCpuTicks(pid) - serverBefore,
    server_peak_rss_kib: peakRssKib(pid),
  };
}

function wrongAnswer(k) {
  return new Error(`call ${k}: the answer differs from the body sent`);
}

// Runs a client's main; any failure ends the process with status 1.
function run(main) {
  main().then(
    (figures) => {
      process.stdout.write(JSON.stringify(figures) + '\n');
      process.exit(0);
    },
    (err) => {
      process.stderr.write(`${err.stack || err}\n`);
      process.exit(1);
    },
  );
}

module.exports = { parseOptions, makeBodies, measure, wrongAnswer, run };
