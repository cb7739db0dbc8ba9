// The MCP SDK side of run.py: a Client whose StdioClientTransport spawns
// mcp_server.mjs, then callTool("echo") calls, each answer checked. The
// first answer includes the SDK's initialize handshake, which every MCP
// client makes before its first call.
//   node mcp_client.mjs --body BYTES --in-flight N [--seconds S] [--warmup S]
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import common from './bench_common.js';

const here = path.dirname(fileURLToPath(import.meta.url));

common.run(async () => {
  const o = common.parseOptions(process.argv.slice(2));
  const bodies = common.makeBodies(o.body);
  const spawned = performance.now();
  const transport = new StdioClientTransport({
    command: process.execPath,
    args: [path.join(here, 'mcp_server.mjs')],
  });
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(transport);
  const call = async (k) => {
    const body = bodies[k % bodies.length];
    const result = await client.callTool({ name: 'echo', arguments: { body } });
    const first = result.content?.[0];
    if (result.isError || first?.type !== 'text' || first.text !== body) {
      throw common.wrongAnswer(k);
    }
  };
  await call(0);
  const firstAnswer = (performance.now() - spawned) / 1000;
  const figures = await common.measure(o, transport.pid, call);
  await client.close();
  return { ...figures, first_answer_s: firstAnswer };
});
