// The mount's debug pipe driven by an independent DAP client: the VS Code
// project's published test-support DebugClient. The client speaks DAP over
// TCP, so a relay listens on loopback, opens the debug socket for each client,
// sends the greeting, keeps the mount's debugReady for itself and then copies
// bytes both ways, recording every message the client receives.
// Arguments: node_modules folder, debug socket path, greeting JSON, file for
// the received messages (one JSON object a line), scenario:
//   basics      initialize (a malformed capability first), refusals, disconnect,
//               a restart as VS Code makes it (disconnect with restart, a new session)
//   launch      a typed launch stepped through to the program's end
//   runs        an exception stop, a paused long run, an attach to a job
//   unverified  a launch ended while the host loses the end of debugging
//   mounted     a breakpoint on a member's path on the drive (one more
//               argument: that path)
// and, with host-sim's control port as one more argument, whose answers the
// values are compared with:
//   values      SHIPPER's variables as a user expands, pages, hovers,
//               watches and edits them
//   breakpoints conditions, hit conditions and log points in SHIPPER's loop,
//               on two sources, changed while the program runs
//   control     steps across calls, a pause raced with a continue, requests
//               not offered, disconnect with terminateDebuggee
//   misbehaving raw peers: sequence numbers, requests out of place, a
//               flood, a peer that stops reading, one gone mid-request
//   together    two clients debugging at once
//   crowd       five clients at once
// Prints "receipt: <debugSessionId> <cleanupId>" for every disconnect,
// "ended: <debugSessionId> <trigger>" for a session whose client ended it
// without a disconnect (the report must name that trigger and be complete),
// and "<n> passed, <m> failed"; ends with status 0 only when all passed.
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

// A request the native session refuses: answered with its one failure text,
// the refusal's category in the body.
async function expectNativeRefusal(promise, category, what) {
  try {
    const r = await promise;
    check(false, `${what}: answered ${JSON.stringify(r)}`);
    return;
  } catch (e) {
    check(e.message === 'Native debugger request could not be completed', `${what}: refused with "${e.message}"`);
  }
  const failed = sessions.at(-1).received.filter((m) => m.type === 'response' && m.success === false).at(-1);
  const got = failed?.body?.error?.variables?.category;
  check(got === category, `${what}: refused as ${got}, not ${category} (${JSON.stringify(failed)})`);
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

// host-sim's control endpoint: one JSON line in, one out.
const controlPort = Number(process.argv[7]);
function control(request) {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection(controlPort, '127.0.0.1');
    let text = '';
    socket.on('data', (d) => {
      text += d.toString('utf8');
      const end = text.indexOf('\n');
      if (end < 0) return;
      socket.destroy();
      const answer = JSON.parse(text.slice(0, end));
      if (answer.ok) resolve(answer);
      else reject(new Error(answer.error));
    });
    socket.on('error', reject);
    socket.write(JSON.stringify(request) + '\n');
  });
}
// The active debug job running `program` (LIB/PGM), by its qualified name.
async function jobOf(program) {
  const jobs = (await control({ debugJobs: true })).jobs.filter((j) => j.program === program && j.active && j.at);
  return jobs.at(-1)?.job;
}
// A scalar's value as the host holds it where the job's program stands.
async function hostValue(job, expression) {
  return (await control({ debugValue: { job, expression } })).value;
}

// A peer written on the debug socket itself, for what the DebugClient cannot
// do: every message it got, the next one a predicate accepts, the end.
const rawPeers = [];
class RawPeer {
  constructor(greetingText = greeting) {
    rawPeers.push(this);
    this.received = [];
    this.waiters = [];
    this.ended = false;
    this.socket = net.createConnection(socketPath);
    this.ready = new Promise((resolve) => { this.readyResolve = resolve; });
    this.closed = new Promise((resolve) => this.socket.on('close', () => { this.ended = true; this.wake(); resolve(); }));
    this.socket.on('error', () => {});
    this.socket.on('data', frameReader((body) => {
      const message = JSON.parse(body.toString('utf8'));
      if (!this.debugSessionId) {
        this.debugSessionId = message.session.debugSessionId;
        this.readyResolve(message);
        return;
      }
      this.received.push(message);
      this.wake();
    }));
    this.socket.write(frame(greetingText));
  }
  wake() {
    for (const w of this.waiters.splice(0)) w();
  }
  send(message) {
    this.socket.write(frame(JSON.stringify(message)));
  }
  request(seq, command, args) {
    this.send(args === undefined ? { seq, type: 'request', command } : { seq, type: 'request', command, arguments: args });
  }
  // The first message from `from` on that `accept` takes; null once the mount ended the connection.
  async next(accept, from = 0) {
    for (;;) {
      const i = this.received.findIndex((m, at) => at >= from && accept(m));
      if (i >= 0) return this.received[i];
      if (this.ended) return null;
      await new Promise((resolve) => this.waiters.push(resolve));
    }
  }
  response(seq) {
    return this.next((m) => m.type === 'response' && m.request_seq === seq);
  }
  event(name, from = 0) {
    return this.next((m) => m.event === name, from);
  }
  close() {
    this.socket.end();
    return this.closed;
  }
}
const ended = (peer, trigger) => console.log(`ended: ${peer.debugSessionId} ${trigger}`);

// A connected, initialized client.
async function connect() {
  const dc = new DebugClient('node', 'unused', 'zid');
  dc.defaultTimeout = 20000;
  await dc.start(relay.address().port);
  const init = await dc.initializeRequest();
  check(init.success && init.body.supportsConfigurationDoneRequest === true, 'initialize: configurationDone offered');
  // The relay has taken this client's connection by the time it answered:
  // its session is the newest, while a second client may connect later.
  dc.session = sessions.at(-1);
  return dc;
}

// Disconnects, waits for terminated, checks and prints the cleanup receipt,
// with the trigger its report must name when it is not the scenario's.
async function disconnect(dc, what, trigger = '', args = undefined) {
  const session = dc.session ?? sessions.at(-1);
  const terminated = session.received.some((m) => m.event === 'terminated') ? null : dc.waitForEvent('terminated');
  const bye = await dc.disconnectRequest(args);
  if (terminated) await terminated;
  const receipt = bye.body?.zezuz ?? {};
  check(receipt.acceptance === 'accepted' && receipt.cleanupStatus === 'pending' && /^[0-9A-F]{32}$/.test(receipt.cleanupId),
    `${what}: the cleanup receipt ${JSON.stringify(receipt)}`);
  console.log(`receipt: ${session.debugSessionId} ${receipt.cleanupId} ${trigger}`);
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
  const session = dc.session ?? sessions.at(-1);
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
  // A restart as VS Code makes it where restart is not offered: a
  // disconnect with restart true (ignored: the session ends as a plain
  // disconnect ends it), then a new session.
  for (const what of ['restart: the first session', 'restart: the new session']) {
    const again = await connect();
    const threadId = await launchToEntry(again, ordersLaunch, what);
    check((await topFrame(again, threadId)).line > 0, `${what}: stopped in the program`);
    await disconnect(again, what, '', { restart: true });
  }
}

async function launch() {
  const dc = await connectPaging();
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
  // An evaluated array is read a window of at most 256 elements at a time.
  const items = await dc.evaluateRequest({ expression: 'items', context: 'watch', frameId: entry.id });
  const window = await dc.variablesRequest({ variablesReference: items.body.variablesReference, start: 9900, count: 256 });
  check(window.body.variables.length === 100 && window.body.variables[0].name === '(9901)' &&
    window.body.variables[0].value === '7', `evaluated array window: ${window.body.variables.length} elements`);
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

// A client that pages variables and shows their types.
async function connectPaging() {
  const dc = new DebugClient('node', 'unused', 'zid');
  dc.defaultTimeout = 20000;
  await dc.start(relay.address().port);
  const init = await dc.initializeRequest({ adapterID: 'zid', linesStartAt1: true, columnsStartAt1: true,
    pathFormat: 'path', supportsVariablePaging: true, supportsVariableType: true });
  check(init.success, 'initialize with paging');
  dc.session = sessions.at(-1);
  return dc;
}
const byName = (variables) => Object.fromEntries(variables.map((v) => [v.name, v]));

// SHIPPER's values as a user meets them: the Locals and their nested
// structures expanded, the array read page by page, hovers, watches and the
// console, each scalar kind edited and read back, and edits the host refuses.
async function values() {
  const dc = await connectPaging();
  const threadId = await launchToEntry(dc, confirmedNone('SHIPPER'), 'SHIPPER');
  const job = await jobOf('DBGLIB/SHIPPER');
  check(typeof job === 'string', `the host runs SHIPPER: ${job}`);
  let entry = await topFrame(dc, threadId);
  const scopes = await dc.scopesRequest({ frameId: entry.id });
  const localsRef = scopes.body.scopes.find((s) => s.presentationHint === 'locals').variablesReference;
  const readLocals = async () => byName((await dc.variablesRequest({ variablesReference: localsRef })).body.variables);
  let locals = await readLocals();
  // Every scalar shows the host's text.
  const scalars = ['I', 'NAME', 'PRICE', 'QTY', 'RATE', 'FLAG', 'NOTE'];
  for (const name of scalars) {
    const shown = locals[name];
    check(shown && shown.variablesReference === 0 && shown.value === await hostValue(job, name),
      `Locals ${name}: ${JSON.stringify(shown)} against the host's ${JSON.stringify(await hostValue(job, name))}`);
  }
  check(locals.PRICE?.value === '12.50' && locals.FLAG?.value === '1', 'PRICE and FLAG as declared');
  // The structure opens lazily, a level at a time.
  const order = locals.ORDER;
  check(order && order.variablesReference > 0, `ORDER is expandable: ${JSON.stringify(order)}`);
  const orderChildren = byName((await dc.variablesRequest({ variablesReference: order.variablesReference })).body.variables);
  check(orderChildren.ID?.value === '42' && orderChildren.SHIPTO?.variablesReference > 0,
    `ORDER's fields: ${JSON.stringify(orderChildren)}`);
  const shipTo = byName((await dc.variablesRequest({ variablesReference: orderChildren.SHIPTO.variablesReference })).body.variables);
  for (const [name, path] of [['CITY', 'ORDER.SHIPTO.CITY'], ['ZIP', 'ORDER.SHIPTO.ZIP']])
    check(shipTo[name]?.value === await hostValue(job, path), `${path}: ${JSON.stringify(shipTo[name])}`);
  // The array, page by page.
  const lines = locals.LINES;
  check(lines && lines.variablesReference > 0 && lines.indexedVariables === 300, `LINES: ${JSON.stringify(lines)}`);
  const first = (await dc.variablesRequest({ variablesReference: lines.variablesReference, filter: 'indexed', start: 0, count: 256 })).body.variables;
  check(first.length === 256 && first[0].name === '(1)' && first[0].value === '11' && first[2].value === '33' && first[255].name === '(256)',
    `LINES page 1: ${first.length} elements, ${JSON.stringify(first.slice(0, 3))}`);
  const rest = (await dc.variablesRequest({ variablesReference: lines.variablesReference, filter: 'indexed', start: 256, count: 256 })).body.variables;
  check(rest.length === 44 && rest[0].name === '(257)' && rest.at(-1).name === '(300)' && rest[0].value === '0',
    `LINES page 2: ${rest.length} elements, ${JSON.stringify(rest.slice(0, 1))}`);
  for (const [page, what] of [[{ start: 0, count: 257 }, 'a page of 257'], [{ filter: 'some' }, 'an unknown filter'],
    [{ start: -1, count: 4 }, 'a negative start'], [{ start: 0, count: 2.5 }, 'a fractional count']])
    await expectNativeRefusal(dc.variablesRequest({ variablesReference: lines.variablesReference, ...page }), 'InvalidInput', what);
  // Hover, Watch and console show the host's value.
  for (const [expression, path] of [['PRICE', 'PRICE'], ['NAME', 'NAME'], ['RATE', 'RATE']])
    for (const context of ['hover', 'watch', 'repl']) {
      try {
        const value = await dc.evaluateRequest({ expression, context, frameId: entry.id });
        check(value.body.result === await hostValue(job, path), `evaluate ${expression} in ${context}: ${value.body.result}`);
      } catch (e) {
        const failed = sessions.at(-1).received.filter((m) => m.type === 'response' && m.success === false).at(-1);
        check(false, `evaluate ${expression} in ${context}: ${e.message} ${JSON.stringify(failed?.body)}`);
      }
    }

  // "Add to Watch" on a structure's field and on an array element sends the
  // evaluateName the Locals gave; it reads the same value as the host holds.
  for (const [row, what] of [[shipTo.CITY, 'the field ORDER.SHIPTO.CITY'], [first[2], 'the element LINES(3)']]) {
    const name = row?.evaluateName;
    check(typeof name === 'string' && name.length > 0, `${what} has an evaluateName: ${JSON.stringify(row)}`);
    try {
      const watched = await dc.evaluateRequest({ expression: name, context: 'watch', frameId: entry.id });
      check(watched.body.result === await hostValue(job, name), `watch ${name}: ${watched.body.result}`);
    } catch (e) {
      const failed = sessions.at(-1).received.filter((m) => m.type === 'response' && m.success === false).at(-1);
      check(false, `watch ${name} (${what}): ${e.message} ${JSON.stringify(failed?.body)}`);
    }
  }

  // A Watch value's child edited in the Watch panel: ORDER watched, its
  // SHIPTO opened, ZIP changed there.
  try {
    const watched = await dc.evaluateRequest({ expression: 'ORDER', context: 'watch', frameId: entry.id });
    const fields = byName((await dc.variablesRequest({ variablesReference: watched.body.variablesReference })).body.variables);
    const address = fields.SHIPTO?.variablesReference;
    const answer = await dc.setVariableRequest({ variablesReference: address, name: 'ZIP', value: '4321' });
    const host = await hostValue(job, 'ORDER.SHIPTO.ZIP');
    check(answer.body.value === host && Number(host) === 4321, `setVariable on a Watch child ZIP: ${answer.body.value}, host ${host}`);
  } catch (e) {
    const failed = sessions.at(-1).received.filter((m) => m.type === 'response' && m.success === false).at(-1);
    check(false, `setVariable on a Watch child: ${e.message} ${JSON.stringify(failed?.body?.error?.variables)}`);
  }
  // A root of the "Evaluated expressions" scope edited there.
  try {
    await dc.evaluateRequest({ expression: 'NAME', context: 'watch', frameId: entry.id });
    const evaluatedScope = (await dc.scopesRequest({ frameId: entry.id })).body.scopes.find((s) => s.name === 'Evaluated expressions');
    check(evaluatedScope?.variablesReference > 0, `the Evaluated expressions scope: ${JSON.stringify(evaluatedScope)}`);
    const answer = await dc.setVariableRequest({ variablesReference: evaluatedScope.variablesReference, name: 'NAME', value: "'SPROCKET'" });
    const host = await hostValue(job, 'NAME');
    check(answer.body.value === host && host.trim() === 'SPROCKET', `setVariable NAME in Evaluated expressions: ${answer.body.value}, host ${host}`);
  } catch (e) {
    const failed = sessions.at(-1).received.filter((m) => m.type === 'response' && m.success === false).at(-1);
    check(false, `setVariable in Evaluated expressions: ${e.message} ${JSON.stringify(failed?.body?.error?.variables)}`);
  }
  // Edited again and again at this stop, without being evaluated anew: the
  // Evaluated expressions entry and the Watch value's child.
  for (const [where, name, path, value] of [['Evaluated expressions', 'NAME', 'NAME', "'WIDGET'"],
                                             ['Evaluated expressions', 'NAME', 'NAME', "'GIZMO'"],
                                             ['the Watch', 'ZIP', 'ORDER.SHIPTO.ZIP', '2222'],
                                             ['the Watch', 'ZIP', 'ORDER.SHIPTO.ZIP', '3333']]) {
    try {
      const reference = where === 'the Watch'
        ? byName((await dc.variablesRequest({ variablesReference: (await dc.evaluateRequest({ expression: 'ORDER', context: 'watch', frameId: entry.id })).body.variablesReference })).body.variables).SHIPTO.variablesReference
        : (await dc.scopesRequest({ frameId: entry.id })).body.scopes.find((s) => s.name === 'Evaluated expressions').variablesReference;
      const answer = await dc.setVariableRequest({ variablesReference: reference, name, value });
      const host = await hostValue(job, path);
      check(answer.body.value === host && host.trim() === value.replaceAll("'", ''),
        `setVariable ${path} = ${value} again in ${where}: ${answer.body.value}, host ${host}`);
    } catch (e) {
      const failed = sessions.at(-1).received.filter((m) => m.type === 'response' && m.success === false).at(-1);
      check(false, `setVariable ${path} = ${value} again in ${where}: ${e.message} ${JSON.stringify(failed?.body?.error?.variables)}`);
    }
  }

  // Each kind edited in the Locals; the answer, the Locals read again and
  // the host hold the same value.
  const edits = [['I', '7', '7'], ['NAME', "'GADGET'", 'GADGET    '], ['PRICE', '3.25', '3.25'], ['QTY', '42', '42'],
    ['RATE', '2.5', null], ['FLAG', '0', '0'], ['NOTE', "'it''s'", "it's"]];
  for (const [name, value, expected] of edits) {
    let answer;
    try {
      answer = await dc.setVariableRequest({ variablesReference: localsRef, name, value });
    } catch (e) {
      check(false, `setVariable ${name} = ${value}: refused with "${e.message}"`);
      continue;
    }
    const host = await hostValue(job, name);
    locals = await readLocals();
    check(answer.body.value === host && locals[name]?.value === host && (expected === null || host === expected),
      `setVariable ${name} = ${value}: answered ${JSON.stringify(answer.body.value)}, Locals ${JSON.stringify(locals[name]?.value)}, host ${JSON.stringify(host)}`);
  }
  // Two edits in a row at the same stop, the second with the same Locals
  // reference and without reading the Locals again in between.
  for (const [name, value] of [['QTY', '5'], ['PRICE', '4.75']]) {
    try {
      const answer = await dc.setVariableRequest({ variablesReference: localsRef, name, value });
      const host = await hostValue(job, name);
      check(answer.body.value === host && Number(host) === Number(value), `setVariable ${name} = ${value} in a row: ${answer.body.value}, host ${host}`);
    } catch (e) {
      const failed = sessions.at(-1).received.filter((m) => m.type === 'response' && m.success === false).at(-1);
      check(false, `setVariable ${name} = ${value} in a row: ${e.message} ${JSON.stringify(failed?.body?.error?.variables)}`);
    }
  }
  // A container reference handed out before those edits still names its variables.
  try {
    const answer = await dc.setVariableRequest({ variablesReference: orderChildren.SHIPTO.variablesReference, name: 'ZIP', value: '1111' });
    check(answer.body.value === await hostValue(job, 'ORDER.SHIPTO.ZIP'), `setVariable ZIP through the earlier SHIPTO reference: ${answer.body.value}`);
  } catch (e) {
    check(false, `setVariable ZIP through the earlier SHIPTO reference: ${e.message}`);
  }
  // A field of a nested structure, edited in its own container.
  try {
    const orderNow = byName((await dc.variablesRequest({ variablesReference: locals.ORDER.variablesReference })).body.variables);
    const answer = await dc.setVariableRequest({ variablesReference: orderNow.SHIPTO.variablesReference, name: 'CITY', value: "'BERGEN'" });
    const host = await hostValue(job, 'ORDER.SHIPTO.CITY');
    check(answer.body.value === host && host === 'BERGEN  ', `setVariable ORDER.SHIPTO.CITY: ${answer.body.value}, host ${JSON.stringify(host)}`);
  } catch (e) {
    const failed = sessions.at(-1).received.filter((m) => m.type === 'response' && m.success === false).at(-1);
    check(false, `setVariable ORDER.SHIPTO.CITY: ${e.message} ${JSON.stringify(failed?.body?.error?.variables)}`);
  }
  // An element edited in a page of the array: the page read again through
  // the reference it was read with shows the new value as the host holds
  // it, and the page's other elements as they were.
  try {
    const array = (await readLocals()).LINES.variablesReference;
    const page = async () => (await dc.variablesRequest({ variablesReference: array, filter: 'indexed', start: 0, count: 256 })).body.variables;
    const before = await page();
    const answer = await dc.setVariableRequest({ variablesReference: array, name: before[2].name, value: '77' });
    const host = await hostValue(job, 'LINES(3)');
    const again = await page();
    check(answer.body.value === host && Number(host) === 77 && again.length === 256 && again[2]?.value === host &&
      again[0]?.value === before[0].value && again[255]?.value === before[255].value,
      `LINES(3) = 77 in its page: answered ${answer.body.value}, host ${host}, page read again ${JSON.stringify(again.slice(0, 3))}`);
  } catch (e) {
    const failed = sessions.at(-1).received.filter((m) => m.type === 'response' && m.success === false).at(-1);
    check(false, `LINES(3) = 77 in its page: ${e.message} ${JSON.stringify(failed?.body?.error?.variables)}`);
  }
  // Elements written through the array's reference read before, the
  // Locals read again after each write.
  let writing = 'the page';
  try {
    const array = (await readLocals()).LINES.variablesReference;
    const names = (await dc.variablesRequest({ variablesReference: array, filter: 'indexed', start: 0, count: 8 })).body.variables.map((v) => v.name);
    for (const [index, value] of [[4, '81'], [5, '82'], [6, '83'], [4, '84']]) {
      writing = `LINES(${index}) = ${value}`;
      const answer = await dc.setVariableRequest({ variablesReference: array, name: names[index - 1], value });
      const host = await hostValue(job, `LINES(${index})`);
      check(answer.body.value === host && Number(host) === Number(value), `LINES(${index}) = ${value} around a Locals read: ${answer.body.value}, host ${host}`);
      locals = await readLocals();
    }
  } catch (e) {
    const failed = sessions.at(-1).received.filter((m) => m.type === 'response' && m.success === false).at(-1);
    check(false, `array writes around a Locals read, at ${writing}: ${e.message} ${JSON.stringify(failed?.body?.error?.variables)}`);
  }
  // Twelve edits in a row, each through a reference taken before the first
  // (a field of the third structure of an array of structures, from its
  // page, and a field of a nested structure) and each read again through
  // that reference: every edit and every read after it see the host's value.
  try {
    locals = await readLocals();
    const items = (await dc.variablesRequest({ variablesReference: locals.ITEMS.variablesReference, filter: 'indexed', start: 0, count: 4 })).body.variables;
    const third = items[2]?.variablesReference;
    check(items.length === 4 && third > 0, `ITEMS page: ${JSON.stringify(items.slice(0, 3))}`);
    const order = byName((await dc.variablesRequest({ variablesReference: locals.ORDER.variablesReference })).body.variables);
    const shipTo = order.SHIPTO.variablesReference;
    for (let edit = 1; edit <= 12; ++edit) {
      const [reference, name, path] = edit % 3 ? [third, 'QTY', 'ITEMS(3).QTY'] : [shipTo, 'ZIP', 'ORDER.SHIPTO.ZIP'];
      const answer = await dc.setVariableRequest({ variablesReference: reference, name, value: String(100 + edit) });
      const host = await hostValue(job, path);
      const again = byName((await dc.variablesRequest({ variablesReference: reference })).body.variables);
      check(answer.body.value === host && Number(host) === 100 + edit && again[name]?.value === host,
        `edit ${edit}: ${path} = ${100 + edit} through a reference taken before the first: answered ${answer.body.value}, host ${host}, read again ${JSON.stringify(again[name])}`);
    }
  } catch (e) {
    const failed = sessions.at(-1).received.filter((m) => m.type === 'response' && m.success === false).at(-1);
    check(false, `twelve edits through references taken before the first: ${e.message} ${JSON.stringify(failed?.body?.error?.variables)}`);
  }
  // Edits the host or the debugger refuses leave the host's value as it was.
  locals = await readLocals();
  const refusals = [
    ['QTY', 'abc'], ['PRICE', '123456789.00'], ['I', ''], ['NAME', 'GADGET'], ['FLAG', '2'], ['I', '2147483648'],
    ['QTY', '1E3'],
  ];
  for (const [name, value] of refusals) {
    const before = await hostValue(job, name);
    try {
      const r = await dc.setVariableRequest({ variablesReference: localsRef, name, value });
      check(false, `setVariable ${name} = ${JSON.stringify(value)}: answered ${JSON.stringify(r.body)}`);
    } catch (e) {
      check(typeof e.message === 'string' && e.message.length > 0, `setVariable ${name} = ${JSON.stringify(value)}: refused without a message`);
      console.log(`refused ${name} = ${JSON.stringify(value)}: ${e.message}`);
    }
    check(await hostValue(job, name) === before, `setVariable ${name} = ${JSON.stringify(value)}: the host's value changed`);
  }
  locals = await readLocals();
  for (const [name, what] of [['ORDER', 'a structure'], ['NOPE', 'a name the Locals do not hold'], ['', 'an empty name']])
    await expectNativeRefusal(dc.setVariableRequest({ variablesReference: localsRef, name, value: '1' }), 'InvalidInput',
      `setVariable on ${what}`);

  // Into COUNTER: its Locals hold a structure of 5,000 fields.
  await step(dc, 'next', threadId);
  await step(dc, 'next', threadId);
  const inner = await step(dc, 'stepIn', threadId);
  check(inner.name.endsWith(':COUNTER') && inner.line === 2, `stepIn: ${inner.name} line ${inner.line}`);
  const innerScopes = await dc.scopesRequest({ frameId: inner.id });
  const innerLocals = innerScopes.body.scopes.find((s) => s.presentationHint === 'locals').variablesReference;
  // The structure of 5,000 fields opens lazily and pages by name.
  const wide = byName((await dc.variablesRequest({ variablesReference: innerLocals })).body.variables);
  check(wide.HITS?.value === await hostValue(job, 'HITS'), `COUNTER's HITS: ${JSON.stringify(wide.HITS)}`);
  check(wide.WIDE?.variablesReference > 0 && wide.WIDE.namedVariables === 5000, `WIDE: ${JSON.stringify(wide.WIDE)}`);
  const tail = (await dc.variablesRequest({ variablesReference: wide.WIDE.variablesReference, filter: 'named', start: 4900, count: 256 })).body.variables;
  check(tail.length === 100 && tail[0].name === 'F4901' && tail.at(-1).name === 'F5000', `WIDE's last page: ${tail.length} fields`);
  const whole = (await dc.variablesRequest({ variablesReference: wide.WIDE.variablesReference })).body.variables;
  check(whole.length === 5000 && whole[4999].name === 'F5000', `WIDE whole: ${whole.length} fields`);
  // Hovered, the same structure is more than one receipt may hold: the
  // evaluation alone fails, and the session goes on.
  await expectRefusal(dc.evaluateRequest({ expression: 'WIDE', context: 'hover', frameId: inner.id }),
    'Native value is unavailable at this stop', 'hover over WIDE');
  const hits = await dc.evaluateRequest({ expression: 'HITS', context: 'watch', frameId: inner.id });
  check(hits.body.result === await hostValue(job, 'HITS'), `HITS after the hover over WIDE: ${hits.body.result}`);
  const after = await step(dc, 'next', threadId);
  check(after.line === 3, `next after the hover over WIDE: line ${after.line}`);
  await disconnect(dc, 'values');
  await valuesThroughARawPeer();
}

// The same edits by a client written on the socket itself: two edits in a
// row (each followed by `invalidated`, which it announced), a field added
// to the Watch from its evaluateName, and a disconnect with terminateDebuggee.
async function valuesThroughARawPeer() {
  const peer = new RawPeer();
  await peer.ready;
  let seq = 0;
  const ask = async (command, args) => {
    const n = ++seq;
    peer.request(n, command, args);
    return peer.response(n);
  };
  check((await ask('initialize', { adapterID: 'zid', supportsInvalidatedEvent: true }))?.success === true, 'raw peer: initialize');
  check((await ask('launch', confirmedNone('SHIPPER')))?.success === true, 'raw peer: launch');
  await peer.event('initialized');
  const mark = peer.received.length;
  check((await ask('configurationDone'))?.success === true, 'raw peer: configurationDone');
  const stopped = await peer.event('stopped', mark);
  const threadId = stopped?.body?.threadId;
  const job = await jobOf('DBGLIB/SHIPPER');
  const frame = (await ask('stackTrace', { threadId }))?.body?.stackFrames?.[0];
  const scopes = (await ask('scopes', { frameId: frame?.id }))?.body?.scopes ?? [];
  const localsRef = scopes.find((s) => s.presentationHint === 'locals')?.variablesReference;
  const locals = byName((await ask('variables', { variablesReference: localsRef }))?.body?.variables ?? []);
  for (const [name, value] of [['QTY', '8'], ['I', '2']]) {
    const from = peer.received.length;
    const answer = await ask('setVariable', { variablesReference: localsRef, name, value });
    const host = await hostValue(job, name);
    check(answer?.success === true && answer.body.value === host && Number(host) === Number(value),
      `raw peer: setVariable ${name} = ${value} in a row: ${JSON.stringify(answer)}, host ${host}`);
    check(peer.received.slice(from).some((m) => m.event === 'invalidated'), `raw peer: invalidated after ${name}`);
  }
  const order = byName((await ask('variables', { variablesReference: locals.ORDER?.variablesReference }))?.body?.variables ?? []);
  const name = order.ID?.evaluateName;
  const watched = await ask('evaluate', { expression: name, context: 'watch', frameId: frame?.id });
  check(watched?.success === true && watched.body.result === await hostValue(job, name),
    `raw peer: watch ${name}: ${JSON.stringify(watched)}`);
  const bye = await ask('disconnect', { terminateDebuggee: true });
  const receipt = bye?.body?.zezuz ?? {};
  check(bye?.success === true && receipt.acceptance === 'accepted', `raw peer: disconnect with terminateDebuggee: ${JSON.stringify(bye)}`);
  console.log(`receipt: ${peer.debugSessionId} ${receipt.cleanupId} `);
  await peer.closed;
}

// The sourceReference of each of the session's compiled sources, by view name.
async function sourcesByName(dc) {
  const loaded = await dc.send('loadedSources', {});
  return Object.fromEntries(loaded.body.sources.map((s) => [s.name, s.sourceReference]));
}
// The hits the host counted for the breakpoints of the newest live session, by "VIEW line".
async function hostHits() {
  const points = await control({ debugBreakpoints: true });
  const sessions = points.sessions;
  const newest = Object.keys(sessions).sort((a, b) => Number(a) - Number(b)).at(-1);
  const hits = {};
  for (const [view, lines] of Object.entries(sessions[newest] ?? {}))
    for (const [line, point] of Object.entries(lines)) hits[`${view} ${line}`] = point;
  return hits;
}

// SHIPPER's loop (I counts 1 to 5, COUNTER called once a turn): a
// conditional breakpoint, a log point and a hit-count breakpoint on the
// other module's source; then LOOPER's breakpoint set while it runs.
async function breakpoints() {
  {
    const dc = await connect();
    const threadId = await launchToEntry(dc, confirmedNone('SHIPPER'), 'SHIPPER');
    const job = await jobOf('DBGLIB/SHIPPER');
    const sources = await sourcesByName(dc);
    const names = Object.keys(sources);
    const main = sources[names.find((n) => n.includes(':SHIPPER'))];
    const counter = sources[names.find((n) => n.includes(':COUNTER'))];
    check(main > 0 && counter > 0 && main !== counter, `two sources: ${JSON.stringify(sources)}`);
    const logged = [];
    dc.on('output', (e) => logged.push(e.body.output));
    // Refused behaviours are answered, the breakpoints not placed.
    for (const [point, message] of [
      [{ line: 3, hitCondition: '>3' }, 'hit condition must be N, >=N, or %N with positive N'],
      [{ line: 3, hitCondition: '0' }, 'hit condition must be N, >=N, or %N with positive N'],
      [{ line: 3, logMessage: 'a}b' }, 'unmatched closing brace in logpoint message'],
      [{ line: 3, logMessage: 'x={1x}' }, 'logpoints support at most eight simple identifier interpolations'],
    ])
      await expectNativeRefusal(dc.setBreakpointsRequest({ source: { sourceReference: main }, breakpoints: [point] }),
        'InvalidInput', `setBreakpoints ${JSON.stringify(point)} (${message})`);
    const placed = await dc.setBreakpointsRequest({ source: { sourceReference: main },
      breakpoints: [{ line: 3, condition: 'I = 2' }, { line: 4, logMessage: 'I is {I}, {{ok}}' }] });
    check(placed.body.breakpoints.length === 2 && placed.body.breakpoints.every((b) => b.verified),
      `SHIPPER's breakpoints: ${JSON.stringify(placed.body.breakpoints)}`);
    const counted = await dc.setBreakpointsRequest({ source: { sourceReference: counter },
      breakpoints: [{ line: 2, hitCondition: '4' }, { line: 40 }] });
    const [hitPoint, beyond] = counted.body.breakpoints;
    check(hitPoint?.verified === true && beyond?.verified === false, `COUNTER's breakpoints: ${JSON.stringify(counted.body.breakpoints)}`);
    let hits = await hostHits();
    check(hits['SHIPPER.SRC 3']?.condition !== undefined || JSON.stringify(hits['SHIPPER.SRC 3'] ?? {}).includes('I = 2'),
      `the host holds the condition: ${JSON.stringify(hits)}`);

    let stopped = dc.waitForEvent('stopped');
    await dc.continueRequest({ threadId });
    let stop = await stopped;
    let at = await topFrame(dc, threadId);
    check(stop.body.reason === 'breakpoint' && at.line === 3 && await hostValue(job, 'I') === '2',
      `the condition stops where I is 2: ${stop.body.reason} line ${at.line}, host I ${await hostValue(job, 'I')}`);
    check(JSON.stringify(logged) === JSON.stringify(['I is 1, {ok}\n', 'I is 2, {ok}\n']),
      `log lines before the stop: ${JSON.stringify(logged)}`);

    // The condition cleared, a continue runs to COUNTER's fourth call.
    await dc.setBreakpointsRequest({ source: { sourceReference: main }, breakpoints: [{ line: 4, logMessage: 'I is {I}, {{ok}}' }] });
    stopped = dc.waitForEvent('stopped');
    await dc.continueRequest({ threadId });
    stop = await stopped;
    at = await topFrame(dc, threadId);
    hits = await hostHits();
    check(stop.body.reason === 'breakpoint' && at.line === 2 && at.source.sourceReference === counter &&
      JSON.stringify(stop.body.hitBreakpointIds) === JSON.stringify([hitPoint.id]),
      `the hit condition stops in COUNTER: ${JSON.stringify(stop.body)} line ${at.line}`);
    check(JSON.stringify(hits['COUNTER.SRC 2'] ?? {}).includes('"hits":4'), `the host counted four hits: ${JSON.stringify(hits['COUNTER.SRC 2'])}`);
    check(logged.length === 4 && logged[3] === 'I is 4, {ok}\n', `log lines: ${JSON.stringify(logged)}`);

    const exited = dc.waitForEvent('exited');
    const terminated = dc.waitForEvent('terminated');
    await dc.continueRequest({ threadId });
    await exited;
    await terminated;
    check(logged.length === 5 && logged[4] === 'I is 5, {ok}\n', `every log line: ${JSON.stringify(logged)}`);
    await disconnect(dc, 'breakpoints', 'programCompleted');
  }
  {
    // A breakpoint placed while the program runs, reached once the host's clock moves on.
    const dc = await connect();
    const threadId = await launchToEntry(dc, confirmedNone('LOOPER'), 'LOOPER');
    const reference = (await topFrame(dc, threadId)).source.sourceReference;
    const continued = dc.waitForEvent('continued');
    await dc.continueRequest({ threadId });
    await continued;
    // A launched program's breakpoints change only while it is stopped.
    await expectNativeRefusal(dc.setBreakpointsRequest({ source: { sourceReference: reference }, breakpoints: [{ line: 3 }] }),
      'Conflict', 'setBreakpoints while the launched program runs');
    const paused = dc.waitForEvent('stopped');
    await dc.pauseRequest({ threadId });
    await paused;
    const placed = await dc.setBreakpointsRequest({ source: { sourceReference: reference }, breakpoints: [{ line: 3 }] });
    check(placed.body.breakpoints[0]?.verified === true, `a breakpoint set at the pause: ${JSON.stringify(placed.body)}`);
    const resumed = dc.waitForEvent('continued');
    await dc.continueRequest({ threadId });
    await resumed;
    const stopped = dc.waitForEvent('stopped');
    await control({ advanceClock: 50000 });
    const stop = await stopped;
    const at = await topFrame(dc, threadId);
    check(stop.body.reason === 'breakpoint' && at.line === 3, `reached after the wait: ${stop.body.reason} line ${at.line}`);
    await disconnect(dc, 'breakpoint while running');
  }
  {
    // An attached job's breakpoints may change while it runs.
    const dc = await connect();
    const initialized = dc.waitForEvent('initialized');
    const attached = await dc.attachRequest({
      zezuz: { contractVersion: 1, job: { number: '123456', user: 'TESTUSER', name: 'LOOPJOB' },
        program: { library: 'DBGLIB', name: 'LOOPER', kind: 'PGM' } },
    });
    check(attached.success, 'attach to LOOPJOB');
    await initialized;
    await dc.configurationDoneRequest();
    const reference = (await sourcesByName(dc))[Object.keys(await sourcesByName(dc))[0]];
    const placed = await dc.setBreakpointsRequest({ source: { sourceReference: reference }, breakpoints: [{ line: 3 }] });
    check(placed.body.breakpoints[0]?.verified === true, `a breakpoint set while the attached job runs: ${JSON.stringify(placed.body)}`);
    const stopped = dc.waitForEvent('stopped');
    await control({ advanceClock: 50000 });
    const stop = await stopped;
    check(stop.body.reason === 'breakpoint', `the attached job reaches it: ${JSON.stringify(stop.body)}`);
    const at = await topFrame(dc, stop.body.threadId);
    const host = (await control({ debugJobs: true })).jobs.find((j) => j.job === '123456/TESTUSER/LOOPJOB');
    check(at.line === 3 && host?.at === 'DBGLIB/LOOPER LOOPER line 3', `stopped at line ${at.line}, the host at ${host?.at}`);
    await disconnect(dc, 'attached breakpoint while running');
    const after = (await control({ debugJobs: true })).jobs.find((j) => j.job === '123456/TESTUSER/LOOPJOB');
    check(after?.active === true, `the attached job runs on: ${JSON.stringify(after)}`);
  }
}

// Steps across ORDERS' call, requests the adapter does not offer, and a
// pause raced with a continue on LOOPER.
async function control_() {
  {
    const dc = await connect();
    const threadId = await launchToEntry(dc, ordersLaunch, 'ORDERS');
    const job = await jobOf('DBGLIB/ORDERS');
    // This client did not announce paging: a window of an array is refused.
    const items = await dc.evaluateRequest({ expression: 'items', context: 'watch', frameId: (await topFrame(dc, threadId)).id });
    await expectNativeRefusal(dc.variablesRequest({ variablesReference: items.body.variablesReference, start: 0, count: 10 }),
      'Unsupported', 'a page of a client that did not announce paging');
    const where = async () => (await control({ debugJobs: true })).jobs.find((j) => j.job === job)?.at;
    let at = await step(dc, 'next', threadId);
    check(at.line === 3 && await where() === 'DBGLIB/ORDERS ORDERS line 3', `next to the call: ${at.line}, host ${await where()}`);
    at = await step(dc, 'next', threadId);
    check(at.line === 4 && await where() === 'DBGLIB/ORDERS ORDERS line 4', `next over the call: ${at.line}, host ${await where()}`);
    // Neither terminate nor restart is offered: each is refused in plain
    // words, as is a request this debugger does not know; a disconnect
    // that would suspend the program is refused and the session goes on.
    await expectRefusal(dc.send('terminate', {}), 'This debugger does not support the terminate request', 'terminate, which is not offered');
    await expectRefusal(dc.send('restart', {}), 'This debugger does not restart a session: stop it and start a new one',
      'restart, which is not offered');
    await expectRefusal(dc.send('stepBack', { threadId }), 'This debugger does not support the stepBack request',
      'stepBack, which is not offered');
    await expectRefusal(dc.disconnectRequest({ restart: 'yes' }), 'Invalid DAP disconnect arguments', 'disconnect with a string restart');
    await expectRefusal(dc.disconnectRequest({ suspendDebuggee: true }), 'Disconnect policy override is unsupported',
      'disconnect with suspendDebuggee');
    const trace = await dc.stackTraceRequest({ threadId });
    check(trace.body.stackFrames[0].line === 4 && await where() === 'DBGLIB/ORDERS ORDERS line 4', 'the session goes on after the refusals');
    // A step out of the main procedure ends the program.
    const exited = dc.waitForEvent('exited');
    const terminated = dc.waitForEvent('terminated');
    await dc.stepOutRequest({ threadId });
    check((await exited).body.exitCode === 0, 'step out of the program: it ended');
    await terminated;
    await expectRefusal(dc.threadsRequest(), 'Debug session has terminated; only disconnect is accepted', 'threads after terminated');
    await disconnect(dc, 'steps', 'programCompleted');
  }
  {
    const dc = await connect();
    const threadId = await launchToEntry(dc, confirmedNone('LOOPER'), 'LOOPER');
    const job = await jobOf('DBGLIB/LOOPER');
    const hostAt = async () => (await control({ debugJobs: true })).jobs.find((j) => j.job === job)?.at;
    {
      const continued = dc.waitForEvent('continued');
      await dc.continueRequest({ threadId });
      await continued;
      const stopped = dc.waitForEvent('stopped');
      await dc.pauseRequest({ threadId });
      check((await stopped).body.reason === 'pause', 'paused');
      const top = await topFrame(dc, threadId);
      console.log(`the pause stop at line ${top.line}, the host at ${await hostAt()}`);
    }
    // A pause while stopped, then a continue and a pause sent together: both
    // are answered, and a stop shown is where the host's program stands.
    const session = sessions.at(-1);
    const mark = session.received.length;
    const results = await Promise.allSettled([dc.continueRequest({ threadId }), dc.pauseRequest({ threadId })]);
    console.log(`continue and pause: ${results.map((r) => r.status + (r.reason ? ' ' + r.reason.message : '')).join(', ')}`);
    check(results[0].status === 'fulfilled', `the continue: ${results[0].reason?.message}`);
    if (results[1].status === 'fulfilled') {
      const stop = session.received.slice(mark).find((m) => m.event === 'stopped') ? null : await dc.waitForEvent('stopped');
      const shown = session.received.slice(mark).find((m) => m.event === 'stopped');
      check((stop ?? shown).body.reason === 'pause', `paused: ${JSON.stringify((stop ?? shown).body)}`);
      const top = await topFrame(dc, threadId);
      const host = (await control({ debugJobs: true })).jobs.find((j) => j.job === job)?.at;
      console.log(`the raced pause stop at line ${top.line}, the host at ${host}`);
    } else {
      // Refused while the continue was on its way: the program runs; a pause now stops it.
      const stopped = dc.waitForEvent('stopped');
      await dc.pauseRequest({ threadId });
      check((await stopped).body.reason === 'pause', 'a later pause stops it');
    }
    await disconnect(dc, 'pause race');
  }
  {
    // A disconnect while the program runs ends its job; terminateDebuggee,
    // which the adapter does not offer, is ignored (the session's policy holds).
    const dc = await connect();
    const threadId = await launchToEntry(dc, confirmedNone('LOOPER'), 'LOOPER');
    const continued = dc.waitForEvent('continued');
    await dc.continueRequest({ threadId });
    await continued;
    await disconnect(dc, 'disconnect with terminateDebuggee while running', '', { terminateDebuggee: true });
  }
}

const initializeArgs = { adapterID: 'zid' };
// A threads request whose body is `bytes` long.
function oversized(bytes) {
  const bare = JSON.stringify({ seq: 2, type: 'request', command: 'threads', arguments: { pad: '' } });
  return JSON.stringify({ seq: 2, type: 'request', command: 'threads', arguments: { pad: 'x'.repeat(bytes - bare.length) } });
}
// The requests a peer wrote that were answered, in the order of their answers.
const answeredSeqs = (peer) => peer.received.filter((m) => m.type === 'response').map((m) => m.request_seq);
const increasing = (list) => list.every((n, i) => i === 0 || n > list[i - 1]);

// Peers that break the rules, each on a connection of its own; after each
// the mount serves the next client, and the session's report is recorded.
async function misbehaving() {
  // Requests before initialize are answered; a repeated sequence number ends the connection unanswered.
  {
    const peer = new RawPeer();
    await peer.ready;
    peer.request(1, 'threads');
    const early = await peer.response(1);
    check(early?.success === false && early.message === 'DAP initialize must succeed before this request',
      `threads before initialize: ${JSON.stringify(early)}`);
    peer.request(2, 'initialize', initializeArgs);
    check((await peer.response(2))?.success === true, 'initialize');
    peer.request(2, 'threads');
    await peer.closed;
    check(answeredSeqs(peer).join() === '1,2', `a repeated seq: answered ${answeredSeqs(peer)}`);
    ended(peer, 'outputClosed');
  }
  // Numbers with gaps are taken; one lower than the last ends the connection.
  {
    const peer = new RawPeer();
    await peer.ready;
    peer.request(1, 'initialize', initializeArgs);
    peer.request(5, 'threads');
    peer.request(9, 'threads');
    peer.request(7, 'threads');
    await peer.closed;
    check(answeredSeqs(peer).join() === '1,5,9', `seq 1, 5, 9, 7: answered ${answeredSeqs(peer)}`);
    ended(peer, 'outputClosed');
  }
  // Messages a client may not send: a response, an event, a seq of 0, a body over 1 MiB.
  for (const [what, bytes] of [
    ['a response', frame(JSON.stringify({ seq: 2, type: 'response', request_seq: 1, success: true, command: 'initialize' }))],
    ['an event', frame(JSON.stringify({ seq: 2, type: 'event', event: 'stopped' }))],
    ['seq 0', frame(JSON.stringify({ seq: 0, type: 'request', command: 'threads' }))],
    ['a body of 1 MiB and one byte', frame(oversized(1048577))],
  ]) {
    const peer = new RawPeer();
    await peer.ready;
    peer.request(1, 'initialize', initializeArgs);
    check((await peer.response(1))?.success === true, `${what}: initialize`);
    peer.socket.write(bytes);
    peer.request(3, 'threads');
    await peer.closed;
    check(answeredSeqs(peer).join() === '1', `${what}: answered ${answeredSeqs(peer)}, the connection ended`);
    ended(peer, 'outputClosed');
  }
  // Headers as clients write them: each accepted form is answered; each
  // refused one ends the connection unanswered.
  {
    const body = (seq) => Buffer.from(JSON.stringify({ seq, type: 'request', command: 'threads' }));
    const accepted = [
      (b) => `content-length:${b.length}\r\n\r\n`,
      (b) => `CONTENT-LENGTH: ${b.length}\r\n\r\n`,
      (b) => `Content-Type: application/vscode-jsonrpc; charset=utf-8\r\nContent-Length: ${b.length}\r\n\r\n`,
      (b) => `Content-Length: ${b.length}\r\nContent-Type: x\r\n\r\n`,
      (b) => `Content-Length:   00${b.length}  \r\n\r\n`,
    ];
    const peer = new RawPeer();
    await peer.ready;
    peer.request(1, 'initialize', initializeArgs);
    await peer.response(1);
    for (const [i, header] of accepted.entries()) {
      const b = body(i + 2);
      peer.socket.write(Buffer.concat([Buffer.from(header(b), 'ascii'), b]));
      check((await peer.response(i + 2)) !== null, `the header ${JSON.stringify(header(b))} is taken`);
    }
    peer.request(accepted.length + 2, 'disconnect');
    const bye = await peer.response(accepted.length + 2);
    console.log(`receipt: ${peer.debugSessionId} ${bye?.body.zezuz.cleanupId}`);
    await peer.close();
    const refused = [
      (b) => `Content-Length : ${b.length}\r\n\r\n`,
      (b) => `Content-Length: +${b.length}\r\n\r\n`,
      (b) => `Content-Length: ${b.length}\r\nContent-Length: ${b.length}\r\n\r\n`,
      () => 'Content-Length: 0\r\n\r\n',
      () => '\r\n\r\n',
      (b) => `X-Other: 1\r\nContent-Length: ${b.length}\r\n\r\n`,
    ];
    for (const header of refused) {
      const again = new RawPeer();
      await again.ready;
      again.request(1, 'initialize', initializeArgs);
      await again.response(1);
      const b = body(2);
      again.socket.write(Buffer.concat([Buffer.from(header(b), 'ascii'), b]));
      await again.closed;
      check(answeredSeqs(again).join() === '1', `the header ${JSON.stringify(header(b))}: answered ${answeredSeqs(again)}`);
      ended(again, 'outputClosed');
    }
  }
  // The highest sequence number is taken, and nothing after it.
  {
    const peer = new RawPeer();
    await peer.ready;
    peer.request(1, 'initialize', initializeArgs);
    peer.request(2147483647, 'threads');
    check((await peer.response(2147483647)) !== null, 'seq 2147483647 is answered');
    peer.send({ seq: 2147483648, type: 'request', command: 'threads' });
    await peer.closed;
    check(answeredSeqs(peer).join() === '1,2147483647', `seq past 2147483647: answered ${answeredSeqs(peer)}`);
    ended(peer, 'outputClosed');
  }
  // After a disconnect nothing more is taken: the next request ends the connection.
  {
    const peer = new RawPeer();
    await peer.ready;
    peer.request(1, 'initialize', initializeArgs);
    peer.request(2, 'disconnect');
    peer.request(3, 'threads');
    await peer.closed;
    const bye = peer.received.find((m) => m.request_seq === 2);
    check(bye?.success === true && bye.body.zezuz.acceptance === 'accepted' && !peer.received.some((m) => m.request_seq === 3),
      `a request after disconnect: ${JSON.stringify(peer.received)}`);
    console.log(`receipt: ${peer.debugSessionId} ${bye?.body.zezuz.cleanupId}`);
  }
  // A flood written at once: answered in order, each once, or the connection ended.
  {
    const peer = new RawPeer();
    await peer.ready;
    peer.request(1, 'initialize', initializeArgs);
    const requests = [];
    for (let seq = 2; seq < 602; seq++) requests.push(frame(JSON.stringify({ seq, type: 'request', command: 'threads' })));
    peer.socket.write(Buffer.concat(requests));
    const last = await peer.response(601);
    const seqs = answeredSeqs(peer);
    check(increasing(seqs) && seqs[0] === 1, `the flood's answers in order: ${seqs.length} answers`);
    if (last) {
      check(seqs.length === 601, `the whole flood answered: ${seqs.length}`);
      peer.request(602, 'disconnect');
      const bye = await peer.response(602);
      console.log(`receipt: ${peer.debugSessionId} ${bye?.body.zezuz.cleanupId}`);
      await peer.close();
    } else {
      console.log(`flood: the connection ended after ${seqs.length} answers`);
      ended(peer, 'outputClosed');
    }
  }
  // A peer with a launched program that stops reading and goes on sending:
  // the mount ends the connection (its writes to the peer then fail) and
  // ends the launched job.
  {
    const peer = new RawPeer();
    await peer.ready;
    peer.request(1, 'initialize', initializeArgs);
    peer.request(2, 'launch', ordersLaunch);
    await peer.event('initialized');
    peer.request(3, 'configurationDone');
    await peer.event('stopped');
    const job = await jobOf('DBGLIB/ORDERS');
    peer.socket.pause();
    let seq = 4;
    const failed = await new Promise((resolve) => {
      const more = () => {
        if (seq > 400000) return resolve(false);
        const batch = [];
        for (let i = 0; i < 200; i++) batch.push(frame(JSON.stringify({ seq: seq++, type: 'request', command: 'threads' })));
        if (peer.socket.write(Buffer.concat(batch), (e) => e && resolve(true))) setImmediate(more);
        else peer.socket.once('drain', more);
      };
      peer.socket.on('error', () => resolve(true));
      more();
    });
    check(failed, 'a peer that stops reading: the mount ended the connection');
    peer.socket.destroy();
    const jobs = (await control({ debugJobs: true })).jobs;
    console.log(`after the unread peer: ${JSON.stringify(jobs.find((j) => j.job === job))}`);
    ended(peer, 'outputClosed');
  }
  // A peer gone while its launch is on its way.
  {
    const peer = new RawPeer();
    await peer.ready;
    peer.request(1, 'initialize', initializeArgs);
    await peer.response(1);
    peer.request(2, 'launch', ordersLaunch);
    peer.socket.destroy();
    ended(peer, 'outputClosed');
  }
  // And the next client is served as ever.
  const dc = await connect();
  const threadId = await launchToEntry(dc, ordersLaunch, 'ORDERS after the misbehaving peers');
  check((await topFrame(dc, threadId)).line === 2, 'the next client is served');
  await disconnect(dc, 'after the misbehaving peers');
}

// Five clients at once: four are served, the fifth is closed unanswered;
// once one of the four has gone, the next client is served.
async function crowd() {
  const peers = [];
  for (let i = 0; i < 4; i++) {
    const peer = new RawPeer();
    await peer.ready;
    peer.request(1, 'initialize', initializeArgs);
    check((await peer.response(1))?.success === true, `client ${i + 1} of four: initialized`);
    peers.push(peer);
  }
  const fifth = new RawPeer();
  await fifth.closed;
  check(!fifth.debugSessionId && fifth.received.length === 0, 'the fifth client is closed unanswered');
  const bye = async (peer) => {
    peer.request(2, 'disconnect');
    const answer = await peer.response(2);
    console.log(`receipt: ${peer.debugSessionId} ${answer?.body.zezuz.cleanupId}`);
    await peer.close();
  };
  await bye(peers.shift());
  // The first one's connection ends once its cleanup is recorded; until
  // then a new client is closed like the fifth.
  let next = null;
  for (let attempt = 0; attempt < 200 && !next; attempt++) {
    const peer = new RawPeer();
    const served = await Promise.race([peer.ready.then(() => true), peer.closed.then(() => false)]);
    if (served) next = peer;
    else await new Promise((resolve) => setTimeout(resolve, 25));
  }
  check(next !== null, 'a client is served once one of the four has gone');
  console.log(`crowd: served after ${rawPeers.length - 6} refused attempts`);
  if (next) {
    next.request(1, 'initialize', initializeArgs);
    check((await next.response(1))?.success === true, 'the next client: initialized');
    peers.push(next);
  }
  for (const peer of peers) await bye(peer);
}

// Two clients debugging at once, each its own ORDERS: each sees only its
// own program, and each change lands in its own job.
async function together() {
  const a = await connect();
  const sessionA = sessions.at(-1);
  const b = await connect();
  const sessionB = sessions.at(-1);
  const [threadA, threadB] = await Promise.all([launchToEntry(a, ordersLaunch, 'A'), launchToEntry(b, ordersLaunch, 'B')]);
  const jobs = (await control({ debugJobs: true })).jobs.filter((j) => j.program === 'DBGLIB/ORDERS' && j.active && j.at);
  check(jobs.length >= 2, `two ORDERS jobs run: ${JSON.stringify(jobs)}`);
  const frameA = await topFrame(a, threadA);
  const frameB = await topFrame(b, threadB);
  const assigned = await Promise.allSettled([
    a.evaluateRequest({ expression: 'TOTAL = 5', context: 'repl', frameId: frameA.id }),
    b.evaluateRequest({ expression: 'TOTAL = 9', context: 'repl', frameId: frameB.id }),
  ]);
  check(assigned.every((r) => r.status === 'fulfilled'), `both assignments: ${assigned.map((r) => r.reason?.message ?? r.value.body.result)}`);
  if (assigned[0].status === 'rejected') await a.evaluateRequest({ expression: 'TOTAL = 5', context: 'repl', frameId: frameA.id });
  if (assigned[1].status === 'rejected') await b.evaluateRequest({ expression: 'TOTAL = 9', context: 'repl', frameId: frameB.id });
  const [atA, atB] = await Promise.all([step(a, 'next', threadA), step(b, 'stepIn', threadB)]);
  check(atA.line === 3 && atB.line === 3, `both stepped: ${atA.line}, ${atB.line}`);
  const [totalA, totalB] = await Promise.all([
    a.evaluateRequest({ expression: 'TOTAL', context: 'watch', frameId: atA.id }),
    b.evaluateRequest({ expression: 'TOTAL', context: 'watch', frameId: atB.id }),
  ]);
  const values = await Promise.all(jobs.map((j) => hostValue(j.job, 'TOTAL')));
  check(totalA.body.result === '5' && totalB.body.result === '9' && values.sort().join() === '5,9',
    `each its own TOTAL: ${totalA.body.result}, ${totalB.body.result}, the host ${values}`);
  const intoB = await step(b, 'stepIn', threadB);
  check(intoB.name === 'DBGLIB/ORDERS:ADDONE' && (await topFrame(a, threadA)).line === 3, 'B stepped into the call, A stayed');
  // Values are read in the frame where the program stopped only.
  const caller = (await b.stackTraceRequest({ threadId: threadB })).body.stackFrames[1];
  check(caller?.name === 'DBGLIB/ORDERS:ORDERS', `B's caller frame: ${JSON.stringify(caller)}`);
  for (const context of ['watch', 'hover', 'repl'])
    await expectRefusal(b.evaluateRequest({ expression: 'TOTAL', context, frameId: caller.id }),
      'Watch evaluation is currently available only for the actual stopped frame.', `${context} in the caller frame`);
  for (const [session, other] of [[sessionA, threadB], [sessionB, threadA]])
    check(threadA === threadB || !session.received.some((m) => m.body?.threadId === other), 'a client saw the other one\'s thread');
  for (const [dc, session, what] of [[a, sessionA, 'A'], [b, sessionB, 'B']]) {
    const bye = await dc.disconnectRequest();
    const receipt = bye.body?.zezuz ?? {};
    check(receipt.acceptance === 'accepted', `${what}: the receipt ${JSON.stringify(receipt)}`);
    console.log(`receipt: ${session.debugSessionId} ${receipt.cleanupId}`);
    dc.stopAdapter();
  }
}

const scenarios = { basics, launch, runs, unverified, mounted, values, breakpoints, control: control_, misbehaving, together, crowd };
// A hang guard: the client has no time-outs of its own over a socket.
setTimeout(() => {
  console.log(`FAIL: ${scenario} did not finish; last messages ${JSON.stringify(sessions.at(-1)?.received.slice(-3))}`);
  console.log(`${passed} passed, ${failed + 1} failed`);
  process.exit(1);
}, 90000).unref();
try {
  await scenarios[scenario]();
} catch (e) {
  const failed = sessions.flatMap((s) => s.received).filter((m) => m.type === 'response' && m.success === false).at(-1);
  check(false, `${scenario}: ${e.stack ?? e}; the last refusal ${JSON.stringify(failed)}`);
}
relay.close();

const everySession = [...sessions, ...rawPeers];
for (const session of everySession)
  check(session.received.every((m, i) => m.seq === i + 1), 'the messages are numbered 1, 2, 3, ... in each session');
fs.writeFileSync(messagesFile, everySession.flatMap((s) => s.received).map((m) => JSON.stringify(m)).join('\n') + '\n');
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
