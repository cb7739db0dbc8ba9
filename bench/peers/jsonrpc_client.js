'use strict';
// The vscode-jsonrpc side of run.py: spawns jsonrpc_server.js, connects to
// its standard streams and makes echo calls, each answer checked.
//   node jsonrpc_client.js --body BYTES --in-flight N [--seconds S] [--warmup S]
const { spawn } = require('child_process');
const path = require('path');
const rpc = require('vscode-jsonrpc/node');
const common = require('./bench_common');

const echo = new rpc.RequestType('echo');

common.run(async () => {
  const o = common.parseOptions(process.argv.slice(2));
  const bodies = common.makeBodies(o.body);
  const spawned = performance.now();
  const child = spawn(process.execPath, [path.join(__dirname, 'jsonrpc_server.js')], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const connection = rpc.createMessageConnection(
    new rpc.StreamMessageReader(child.stdout),
    new rpc.StreamMessageWriter(child.stdin),
  );
  connection.listen();
  const call = async (k) => {
    const body = bodies[k % bodies.length];
    const answer = await connection.sendRequest(echo, { body });
    if (answer.body !== body) throw common.wrongAnswer(k);
  };
  await call(0);
  const firstAnswer = (performance.now() - spawned) / 1000;
  const figures = await common.measure(o, child.pid, call);
  connection.dispose();
  child.stdin.end();
  await exited;
  return { ...figures, first_answer_s: firstAnswer };
});
