// Node's http client with an Agent of several keep-alive sockets, through
// pool_proxy, to a pool of 4 test plugins: every answer is its own request's,
// and every process served some.
//
//   node node_agent_test.js POOL_PROXY TEST_PLUGIN
'use strict';
const http = require('http');
const assert = require('assert');
const { spawn } = require('child_process');

const [proxyPath, pluginPath] = process.argv.slice(2);
const proxy = spawn(proxyPath, ['4', pluginPath], { stdio: ['pipe', 'pipe', 'inherit'] });
const timer = setTimeout(() => { console.error('timed out'); proxy.kill(); process.exit(1); }, 60000);

proxy.stdout.once('data', async (line) => {
  const port = Number(String(line).trim());
  const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
  const sockets = new Set();
  const get = (ms) => new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: `/sleep/${ms}?pid`, agent }, (res) => {
      sockets.add(req.socket);
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body, ms }));
    });
    req.on('error', reject);
  });
  try {
    const calls = [];
    for (let i = 0; i < 32; ++i) calls.push(get(20 + (i % 5) * 5));
    const answers = await Promise.all(calls);
    const pids = new Set();
    for (const a of answers) {
      assert.strictEqual(a.status, 200, a.body);
      const m = /^slept (\d+) in (\d+)$/.exec(a.body);
      assert.ok(m, a.body);
      assert.strictEqual(Number(m[1]), a.ms, 'an answer to another request');
      pids.add(m[2]);
    }
    assert.strictEqual(pids.size, 4, `processes used: ${[...pids]}`);
    assert.ok(sockets.size > 1, `sockets used: ${sockets.size}`);
    agent.destroy();
    proxy.stdin.end();
    proxy.on('exit', (code) => {
      clearTimeout(timer);
      assert.strictEqual(code, 0);
      console.log(`ok: ${answers.length} answers over ${sockets.size} sockets, ${pids.size} processes`);
    });
  } catch (e) {
    console.error(e);
    proxy.kill();
    process.exit(1);
  }
});
