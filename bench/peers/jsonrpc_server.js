'use strict';
// An echo server on vscode-jsonrpc over standard input and output, as a
// plugin author would write it: request "echo" with {body}, answered with
// {body}.
const rpc = require('vscode-jsonrpc/node');

const echo = new rpc.RequestType('echo');
const connection = rpc.createMessageConnection(
  new rpc.StreamMessageReader(process.stdin),
  new rpc.StreamMessageWriter(process.stdout),
);
connection.onRequest(echo, (params) => ({ body: params.body }));
connection.onClose(() => process.exit(0));
connection.listen();
