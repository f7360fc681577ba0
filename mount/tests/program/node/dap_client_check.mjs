// The mount's debug pipe driven by an independent DAP client: the VS Code
// project's published test-support DebugClient. The client speaks DAP over
// TCP, so a relay listens on loopback, opens the debug socket for each client,
// sends the greeting, keeps the mount's debugReady for itself and then copies
// bytes both ways, recording every message the client receives.
// Arguments: node_modules folder, debug socket path, greeting JSON, file for
// the received messages (one JSON object a line), scenario:
//   basics      initialize (a malformed capability first), refusals, disconnect
//   launch      a typed launch stepped through to the program's end
//   runs        an exception stop, a paused long run, an attach to a job
//   unverified  a launch ended while the host loses the end of debugging
//   mounted     a breakpoint on a member's path on the drive (one more
//               argument: that path)
// Prints "receipt: <debugSessionId> <cleanupId>" for every disconnect and
// "<n> passed, <m> failed"; ends with status 0 only when all passed.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';

const [modules, socketPath, greeting, messagesFile, scenario] = process.argv.slice(2);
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

// Every session's messages, in the order the client received them.
const sessions = [];
const relay = net.createServer((client) => {
  const session = { debugSessionId: null, received: [] };
  sessions.push(session);
  const upstream = net.createConnection(socketPath);
  // The greeting goes first, ahead of anything the client sends meanwhile.
  upstream.write(frame(greeting));
  const read = frameReader((body) => {
    const message = JSON.parse(body.toString('utf8'));
    if (session.debugSessionId === null) {
      session.debugSessionId = message.session.debugSessionId;
      return;
    }
    session.received.push(message);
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

// A connected, initialized client.
async function connect() {
  const dc = new DebugClient('node', 'unused', 'zid');
  dc.defaultTimeout = 20000;
  await dc.start(relay.address().port);
  const init = await dc.initializeRequest();
  check(init.success && init.body.supportsConfigurationDoneRequest === true, 'initialize: configurationDone offered');
  return dc;
}

// Disconnects, waits for terminated, checks and prints the cleanup receipt.
async function disconnect(dc, what) {
  const session = sessions[sessions.length - 1];
  const terminated = session.received.some((m) => m.event === 'terminated') ? null : dc.waitForEvent('terminated');
  const bye = await dc.disconnectRequest();
  if (terminated) await terminated;
  const receipt = bye.body?.zezuz ?? {};
  check(receipt.acceptance === 'accepted' && receipt.cleanupStatus === 'pending' && /^[0-9A-F]{32}$/.test(receipt.cleanupId),
    `${what}: the cleanup receipt ${JSON.stringify(receipt)}`);
  console.log(`receipt: ${session.debugSessionId} ${receipt.cleanupId}`);
  // stop() would send a second disconnect, which an ended session never answers.
  dc.stopAdapter();
}

const ordersLaunch = {
  zezuz: {
    contractVersion: 1,
    stopOnEntry: true,
    program: { library: 'DBGLIB', name: 'ORDERS', kind: 'PGM' },
    parameters: {
      mode: 'manual',
      definitions: [{ position: 1, passing: 'reference', usage: 'input', type: 'int32', byteLength: 4, scale: 0 }],
      values: [{ position: 1, value: '3' }],
    },
  },
};
const confirmedNone = (name) => ({
  zezuz: { contractVersion: 1, stopOnEntry: true, parameters: { mode: 'confirmedNone' },
    program: { library: 'DBGLIB', name, kind: 'PGM' } },
});

// Launches, sees `initialized` after the launch's answer, configures and
// waits for the entry stop; its thread.
async function launchToEntry(dc, args, what) {
  const initialized = dc.waitForEvent('initialized');
  const launched = await dc.launchRequest(args);
  check(launched.success, `${what}: launched`);
  await initialized;
  const session = sessions[sessions.length - 1];
  const order = session.received.map((m) => m.command ?? m.event);
  check(order.indexOf('launch') >= 0 && order.indexOf('launch') < order.indexOf('initialized'),
    `${what}: initialized after the launch response (${order})`);
  const stopped = dc.waitForEvent('stopped');
  await dc.configurationDoneRequest();
  const stop = await stopped;
  check(stop.body.reason === 'entry', `${what}: stopped at entry, not ${stop.body.reason}`);
  return stop.body.threadId;
}

async function topFrame(dc, threadId) {
  const trace = await dc.stackTraceRequest({ threadId });
  return trace.body.stackFrames[0];
}

// One step and the stop it ends in; the top frame.
async function step(dc, kind, threadId) {
  const stopped = dc.waitForEvent('stopped');
  await dc[kind + 'Request']({ threadId });
  const stop = await stopped;
  check(stop.body.reason === 'step' && stop.body.threadId === threadId, `${kind}: a step stop on the thread`);
  return topFrame(dc, threadId);
}

async function basics() {
  const dc = new DebugClient('node', 'unused', 'zid');
  dc.defaultTimeout = 20000;
  await dc.start(relay.address().port);
  // A capability that is not a boolean is answered; the session goes on.
  await expectRefusal(dc.initializeRequest({ adapterID: 'zid', supportsInvalidatedEvent: 'yes' }),
    'Invalid DAP initialize arguments', 'initialize with a malformed capability');
  const init = await dc.initializeRequest();
  check(init.success && init.body.supportsConfigurationDoneRequest === true, 'initialize: configurationDone offered');
  check(init.body.supportsSetVariable === true && init.body.supportsConditionalBreakpoints === true &&
    init.body.supportsLogPoints === true && init.body.supportsEvaluateForHovers === true,
    'initialize: assignment, breakpoints, log points and hovers offered');
  const block = init.body.zezuz ?? {};
  check(block.contractVersion === 1 && block.nativeExecution === true && block.executionPolicy === 'retainedCleanupV1',
    `initialize: the zezuz block ${JSON.stringify(block)}`);
  check(JSON.stringify(block.attachProgramKinds) === '["PGM","SRVPGM"]', 'initialize: attach program kinds');
  await expectRefusal(dc.initializeRequest(), 'DAP session is already initialized', 'a second initialize');
  await expectRefusal(dc.launchRequest({ zezuz: { contractVersion: 2 } }), 'Unsupported or invalid native launch options',
    'launch with a foreign contract');
  await expectRefusal(dc.setBreakpointsRequest({ source: { sourceReference: 1 }, breakpoints: [{ line: 3 }] }),
    'This debugger operation is not supported by the current session profile', 'setBreakpoints without a program');
  await expectRefusal(dc.send('setDataBreakpoints', { breakpoints: [] }),
    'Breakpoints, variables, evaluation and assignment are not available in this debugger yet', 'data breakpoints');
  await expectRefusal(dc.threadsRequest(), 'This debugger operation is not supported by the current session profile',
    'threads without a program');
  const exceptions = await dc.setExceptionBreakpointsRequest({ filters: [] });
  check(exceptions.success && exceptions.body.breakpoints.length === 0, 'setExceptionBreakpoints with no filters');
  await disconnect(dc, 'basics');
}

async function launch() {
  const dc = await connect();
  const threadId = await launchToEntry(dc, ordersLaunch, 'ORDERS');
  const threads = await dc.threadsRequest();
  check(threads.body.threads.length === 1 && threads.body.threads[0].id === threadId, 'threads: the stopped one');
  const entry = await topFrame(dc, threadId);
  check(entry.line === 2 && entry.name === 'DBGLIB/ORDERS:ORDERS', `entry frame ${JSON.stringify(entry)}`);
  const reference = entry.source.sourceReference;
  check(Number.isInteger(reference) && reference > 0 && !entry.source.path, 'the frame names its source by reference');
  const scopes = await dc.scopesRequest({ frameId: entry.id });
  check(scopes.body.scopes.some((s) => s.presentationHint === 'locals'), 'scopes: the locals');
  const loaded = await dc.send('loadedSources', {});
  check(loaded.body.sources.length === 1 && loaded.body.sources[0].name === 'DBGLIB/ORDERS:ORDERS (SOURCE)',
    `loadedSources ${JSON.stringify(loaded.body.sources.map((s) => s.name))}`);
  const source = await dc.sourceRequest({ sourceReference: loaded.body.sources[0].sourceReference });
  check(source.body.content.split('\n')[2] === '  addOne();', 'source: the compiled view text');

  // Values at the entry stop: Locals, evaluation, an assignment read back, the full value.
  const localsScope = scopes.body.scopes.find((s) => s.presentationHint === 'locals');
  const locals = await dc.variablesRequest({ variablesReference: localsScope.variablesReference });
  check(locals.body.variables.some((v) => v.name === 'TOTAL' && v.value === '0'), 'variables: TOTAL is 0');
  for (const context of ['watch', 'hover', 'repl']) {
    const value = await dc.evaluateRequest({ expression: 'total', context, frameId: entry.id });
    check(value.body.result === '0', `evaluate in ${context}: ${value.body.result}`);
  }
  const set = await dc.setVariableRequest({ variablesReference: localsScope.variablesReference, name: 'TOTAL', value: '41' });
  check(set.success && set.body.value === '41', `setVariable: read back ${set.body.value}`);
  const assigned = await dc.evaluateRequest({ expression: 'TOTAL = 40', context: 'repl', frameId: entry.id });
  check(assigned.body.result === '40', `console assignment: ${assigned.body.result}`);
  // A change invalidates what was shown: the Locals are read again.
  const again = await dc.variablesRequest({ variablesReference: localsScope.variablesReference });
  check(again.body.variables.some((v) => v.name === 'TOTAL' && v.value === '40'), 'variables: TOTAL is 40');
  const full = await dc.send('zezuz/readValue', { contractVersion: 1, offset: 0, maxBytes: 64,
    selection: { containerReference: localsScope.variablesReference, name: 'TOTAL' } });
  check(full.body.text === '40' && full.body.eof === true, `readValue: ${JSON.stringify(full.body)}`);
  // A breakpoint on a line without a statement moves to the next one; then it is cleared.
  const placed = await dc.setBreakpointsRequest({ source: { sourceReference: reference }, breakpoints: [{ line: 6 }] });
  check(placed.body.breakpoints[0].verified === true && placed.body.breakpoints[0].line === 8,
    `setBreakpoints: ${JSON.stringify(placed.body.breakpoints)}`);
  const cleared = await dc.setBreakpointsRequest({ source: { sourceReference: reference }, breakpoints: [] });
  check(cleared.success && cleared.body.breakpoints.length === 0, 'setBreakpoints: cleared');

  const over = await step(dc, 'next', threadId);
  check(over.line === 3, `next: line ${over.line}`);
  const into = await step(dc, 'stepIn', threadId);
  check(into.line === 8 && into.name === 'DBGLIB/ORDERS:ADDONE', `stepIn: ${into.name} line ${into.line}`);
  const out = await step(dc, 'stepOut', threadId);
  check(out.line === 4 && out.name === 'DBGLIB/ORDERS:ORDERS', `stepOut: back in the caller at line ${out.line}`);

  const exited = dc.waitForEvent('exited');
  const terminated = dc.waitForEvent('terminated');
  await dc.continueRequest({ threadId });
  check((await exited).body.exitCode === 0, 'the program ended');
  await terminated;
  await disconnect(dc, 'launch');
}

async function runs() {
  {
    const dc = await connect();
    const threadId = await launchToEntry(dc, confirmedNone('RAISER'), 'RAISER');
    const stopped = dc.waitForEvent('stopped');
    await dc.continueRequest({ threadId });
    const stop = await stopped;
    check(stop.body.reason === 'exception', `RAISER: an exception stop, not ${stop.body.reason}`);
    await disconnect(dc, 'exception');
  }
  {
    const dc = await connect();
    const threadId = await launchToEntry(dc, confirmedNone('LOOPER'), 'LOOPER');
    const continued = dc.waitForEvent('continued');
    await dc.continueRequest({ threadId });
    await continued;
    // While it runs the last verified thread is still there.
    const threads = await dc.threadsRequest();
    check(threads.body.threads.length === 1 && threads.body.threads[0].id === threadId, 'threads while running');
    const stopped = dc.waitForEvent('stopped');
    await dc.pauseRequest({ threadId });
    const stop = await stopped;
    check(stop.body.reason === 'pause' && stop.body.threadId === threadId, `LOOPER: paused, ${stop.body.reason}`);
    await disconnect(dc, 'pause');
  }
  {
    const dc = await connect();
    const initialized = dc.waitForEvent('initialized');
    const attached = await dc.attachRequest({
      zezuz: { contractVersion: 1, job: { number: '123456', user: 'TESTUSER', name: 'LOOPJOB' },
        program: { library: 'DBGLIB', name: 'LOOPER', kind: 'PGM' } },
    });
    check(attached.success, 'attach to the running job');
    await initialized;
    const done = await dc.configurationDoneRequest();
    check(done.success, 'attach: configured, the job released');
    await disconnect(dc, 'attach');
  }
}

async function unverified() {
  const dc = await connect();
  await launchToEntry(dc, ordersLaunch, 'ORDERS');
  await disconnect(dc, 'unverified');
}

// A breakpoint set on a member's path on the drive (the argument after the
// scenario): placed on the compiled view because the document's text is the
// compiled text, answered on the document; an edit saved through the drive
// that keeps the breakpoint's line leaves it in place; the edited document
// itself no longer maps; a clear from the document removes it.
async function mounted() {
  const memberPath = process.argv[7];
  const dc = await connect();
  const threadId = await launchToEntry(dc, confirmedNone('TALLY'), 'TALLY');
  const compiled = (await topFrame(dc, threadId)).source.sourceReference;
  let version = 0;
  const document = (breakpoints, text) => ({
    source: { path: memberPath },
    breakpoints,
    zezuz: { mountedSnapshot: { contractVersion: 1, mountInstance: '5A5A5A5A000000001111111122222222',
      documentUri: 'file://' + memberPath, text, documentVersion: ++version } },
  });
  const text = fs.readFileSync(memberPath, 'utf8');
  check(text.split('\n')[3] === '  total = total + 2;', `the member on the drive: ${JSON.stringify(text)}`);
  const set = await dc.setBreakpointsRequest(document([{ line: 4 }], text));
  const placed = set.body.breakpoints[0];
  check(set.success && placed.verified === true && placed.line === 4 && placed.source?.path === memberPath,
    `mounted setBreakpoints: ${JSON.stringify(set.body)}`);
  check(set.body.__zezuz?.compiledSourceReference === compiled && typeof set.body.__zezuz?.compiledSourceBinding === 'string',
    `mounted setBreakpoints: the compiled view it maps to ${JSON.stringify(set.body.__zezuz)}`);

  // An edit saved through the drive that keeps line 4 where it is.
  const lines = text.split('\n');
  lines[1] = '  total = 0; // counted from here';
  const edited = lines.join('\n');
  fs.writeFileSync(memberPath, edited);
  check(fs.readFileSync(memberPath, 'utf8') === edited, 'the edit is read back from the drive');
  const stopped = dc.waitForEvent('stopped');
  await dc.continueRequest({ threadId });
  const stop = await stopped;
  check(stop.body.reason === 'breakpoint' && JSON.stringify(stop.body.hitBreakpointIds) === JSON.stringify([placed.id]),
    `the breakpoint survives the edit: ${JSON.stringify(stop.body)}`);
  const frame = await topFrame(dc, threadId);
  check(frame.line === 4 && frame.source.sourceReference === compiled, `stopped at line ${frame.line}`);
  const total = await dc.evaluateRequest({ expression: 'TOTAL', context: 'watch', frameId: frame.id });
  check(total.body.result === '1', `TOTAL before line 4: ${total.body.result}`);

  // The edited document is not the compiled text any more.
  const unmapped = await dc.setBreakpointsRequest(document([{ line: 4 }], edited));
  check(unmapped.success && unmapped.body.breakpoints[0].verified === false &&
    /cannot map exactly/.test(unmapped.body.breakpoints[0].message), `edited document: ${JSON.stringify(unmapped.body)}`);
  const cleared = await dc.setBreakpointsRequest(document([], edited));
  check(cleared.success && cleared.body.breakpoints.length === 0, `cleared from the document: ${JSON.stringify(cleared.body)}`);

  const exited = dc.waitForEvent('exited');
  const terminated = dc.waitForEvent('terminated');
  await dc.continueRequest({ threadId });
  await exited;
  await terminated;
  await disconnect(dc, 'mounted');
}

const scenarios = { basics, launch, runs, unverified, mounted };
// A hang guard: the client has no time-outs of its own over a socket.
setTimeout(() => {
  console.log(`FAIL: ${scenario} did not finish; last messages ${JSON.stringify(sessions.at(-1)?.received.slice(-3))}`);
  console.log(`${passed} passed, ${failed + 1} failed`);
  process.exit(1);
}, 90000).unref();
try {
  await scenarios[scenario]();
} catch (e) {
  check(false, `${scenario}: ${e.stack ?? e}`);
}
relay.close();

for (const session of sessions)
  check(session.received.every((m, i) => m.seq === i + 1), 'the messages are numbered 1, 2, 3, ... in each session');
fs.writeFileSync(messagesFile, sessions.flatMap((s) => s.received).map((m) => JSON.stringify(m)).join('\n') + '\n');
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
