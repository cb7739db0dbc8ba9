// An echo server on the MCP TypeScript SDK over standard input and output,
// as a plugin author would write it: a tool "echo" that sends its "body"
// argument back as text.
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { z } from 'zod';

const server = new McpServer({ name: 'echo', version: '1.0.0' });
server.registerTool(
  'echo',
  { description: 'Sends the body back', inputSchema: { body: z.string() } },
  async ({ body }) => ({ content: [{ type: 'text', text: body }] }),
);
await server.connect(new StdioServerTransport());
