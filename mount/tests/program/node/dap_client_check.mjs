// The mount's debug pipe driven by an independent DAP client: the VS Code
// project's published test-support DebugClient. The client speaks DAP over
// TCP, so a relay listens on loopback, opens the debug socket for each client,
// sends the greeting, keeps the mount's debugReady for itself and then copies
// bytes both ways, recording every message the client receives.
// Arguments: node_modules folder, debug socket path, greeting JSON, file for
// the received messages (one JSON object a line).
// Prints "debugSessionId: <id>", "cleanupId: <id>" and "<n> passed, <m> failed";
// ends with status 0 only when all passed.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';

const [modules, socketPath, greeting, messagesFile] = process.argv.slice(2);
const require = createRequire(modules + '/');
const { DebugClient } = require('@vscode/debugadapter-testsupport');

let passed = 0;
let failed = 0;
function check(condition, what) {
  if (condition) passed++;
  else {
    failed++;
    console.log('FAIL: ' + what);
  }
}
async function expectRefusal(promise, message, what) {
  try {
    const r = await promise;
    check(false, `${what}: answered ${JSON.stringify(r)} instead of "${message}"`);
  } catch (e) {
    check(e.message === message, `${what}: refused with "${e.message}", expected "${message}"`);
  }
}

function frame(text) {
  const body = Buffer.from(text, 'utf8');
  return Buffer.concat([Buffer.from(`Content-Length: ${body.length}\r\n\r\n`, 'ascii'), body]);
}

// Splits the mount's byte stream into frames; calls `each` with every body.
function frameReader(each) {
  let pending = Buffer.alloc(0);
  return (data) => {
    pending = Buffer.concat([pending, data]);
    for (;;) {
      const end = pending.indexOf('\r\n\r\n');
      if (end < 0) return;
      const length = Number(/Content-Length: *(\d+)/i.exec(pending.toString('ascii', 0, end))[1]);
      if (pending.length < end + 4 + length) return;
      each(pending.subarray(end + 4, end + 4 + length));
      pending = pending.subarray(end + 4 + length);
    }
  };
}

const received = [];
let debugSessionId = null;
const relay = net.createServer((client) => {
  const upstream = net.createConnection(socketPath);
  // The greeting goes first, ahead of anything the client sends meanwhile.
  upstream.write(frame(greeting));
  let greeted = false;
  const read = frameReader((body) => {
    const message = JSON.parse(body.toString('utf8'));
    if (!greeted) {
      greeted = true;
      debugSessionId = message.session.debugSessionId;
      return;
    }
    received.push(message);
    client.write(frame(body.toString('utf8')));
  });
  upstream.on('data', read);
  client.on('data', (data) => upstream.write(data));
  client.on('end', () => upstream.end());
  upstream.on('end', () => client.end());
  client.on('error', () => upstream.destroy());
  upstream.on('error', () => client.destroy());
});
await new Promise((resolve) => relay.listen(0, '127.0.0.1', resolve));

const dc = new DebugClient('node', 'unused', 'zid');
dc.defaultTimeout = 20000;
await dc.start(relay.address().port);

const init = await dc.initializeRequest();
check(init.success && init.body.supportsConfigurationDoneRequest === true, 'initialize: configurationDone offered');
check(init.body.supportsSetVariable === false && init.body.supportsConditionalBreakpoints === false,
  'initialize: assignment and breakpoints not offered yet');
const block = init.body.zezuz ?? {};
check(block.contractVersion === 1 && block.nativeExecution === true && block.executionPolicy === 'retainedCleanupV1',
  `initialize: the zezuz block ${JSON.stringify(block)}`);
check(JSON.stringify(block.attachProgramKinds) === '["PGM","SRVPGM"]', 'initialize: attach program kinds');
await expectRefusal(dc.initializeRequest(), 'DAP session is already initialized', 'a second initialize');

await expectRefusal(
  dc.launchRequest({
    zezuz: {
      contractVersion: 1,
      stopOnEntry: true,
      parameters: { mode: 'confirmedNone' },
      program: { library: 'DBGLIB', name: 'ORDERS', kind: 'PGM' },
    },
  }),
  'Native debugger startup could not be admitted', 'launch without the native session run');
await expectRefusal(dc.launchRequest({ zezuz: { contractVersion: 2 } }), 'Unsupported or invalid native launch options',
  'launch with a foreign contract');
await expectRefusal(dc.setBreakpointsRequest({ source: { sourceReference: 1 }, breakpoints: [{ line: 3 }] }),
  'Breakpoints, variables, evaluation and assignment are not available in this debugger yet', 'setBreakpoints');
await expectRefusal(dc.threadsRequest(), 'This debugger operation is not supported by the current session profile',
  'threads without a program');
const exceptions = await dc.setExceptionBreakpointsRequest({ filters: [] });
check(exceptions.success && exceptions.body.breakpoints.length === 0, 'setExceptionBreakpoints with no filters');

const terminated = dc.waitForEvent('terminated');
const bye = await dc.disconnectRequest();
await terminated;
const receipt = bye.body?.zezuz ?? {};
check(receipt.acceptance === 'accepted' && receipt.cleanupStatus === 'pending' && /^[0-9A-F]{32}$/.test(receipt.cleanupId),
  `disconnect: the cleanup receipt ${JSON.stringify(receipt)}`);
// stop() would send a second disconnect, which an ended session never answers.
dc.stopAdapter();
relay.close();

// One outgoing sequence, from 1, with no gap.
check(received.every((m, i) => m.seq === i + 1), 'the messages are numbered 1, 2, 3, ...');
fs.writeFileSync(messagesFile, received.map((m) => JSON.stringify(m)).join('\n') + '\n');
console.log(`debugSessionId: ${debugSessionId}`);
console.log(`cleanupId: ${receipt.cleanupId}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
