// The SQL language server as editors meet it, driven by the VS Code project's
// published JSON-RPC client and text-document module, with that module's
// TextDocument as the oracle for every document's text:
//   1. seeded incremental edits (every line end, UTF-16 positions next to
//      surrogate pairs, edits the server must refuse) on many documents at
//      once, the server's text compared after every batch through answers
//      that expose it;
//   2. requests overtaken by changes and cancellations, close and reopen, a
//      second client on a serving pipe;
//   3. framing as a peer writes it (split, joined, extra header fields, limits,
//      bodies that are not requests, a pipe closed mid-message), with the
//      server still serving its other connections afterwards.
// Arguments: node_modules folder, SQL socket path, pipe directory, zizirUr,
// instance id. Prints "<n> passed, <m> failed"; status 0 only when all passed.
import { createRequire } from 'node:module';
import crypto from 'node:crypto';
import net from 'node:net';
import { isDeepStrictEqual } from 'node:util';
import { check, editorCapabilities as capabilities, finish } from './lsp_check_common.mjs';

const [modules, sqlSocket, pipeDirectory, zizirUr, instanceId] = process.argv.slice(2);
const require = createRequire(modules + '/');
const proto = require('vscode-languageserver-protocol/node');
const { TextDocument } = require('vscode-languageserver-textdocument');

const show = (v) => JSON.stringify(v)?.slice(0, 300);

// A small deterministic generator, so a failure can be replayed.
let seed = 20261221;
function random(n) {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return Math.floor((seed / 2147483648) * n);
}
const pick = (list) => list[random(list.length)];
const settle = (promise) => promise.then((result) => ({ result }), (error) => ({ error }));
const turn = () => new Promise((resolve) => setImmediate(resolve));

// ---------------------------------------------------------------------------
// The SQL pipe, as a client speaks it: one JSON record a line.

class LineSocket {
  constructor(path) {
    this.socket = net.createConnection(path);
    this.buffer = '';
    this.waiting = [];
    this.lines = [];
    this.socket.setEncoding('utf8');
    this.socket.on('data', (data) => {
      this.buffer += data;
      for (let lf = this.buffer.indexOf('\n'); lf >= 0; lf = this.buffer.indexOf('\n')) {
        const line = this.buffer.slice(0, lf);
        this.buffer = this.buffer.slice(lf + 1);
        if (this.waiting.length) this.waiting.shift()(line);
        else this.lines.push(line);
      }
    });
    this.socket.on('close', () => this.waiting.splice(0).forEach((w) => w(null)));
    this.socket.on('error', () => {});
  }
  ready() {
    return new Promise((resolve, reject) => {
      this.socket.once('connect', resolve);
      this.socket.once('error', reject);
    });
  }
  next() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    if (this.socket.destroyed) return Promise.resolve(null);
    return new Promise((resolve) => this.waiting.push(resolve));
  }
  async ask(record) {
    this.socket.write(JSON.stringify(record) + '\n');
    const line = await this.next();
    return line === null ? null : JSON.parse(line);
  }
}

// The socket a pipe name is served at: the name without its prefix, or, where
// that is too long or holds other characters, its first two fields and a hash.
function socketPathForPipe(directory, pipe) {
  const prefix = '\\\\.\\pipe\\';
  const part = pipe.startsWith(prefix) ? pipe.slice(prefix.length) : pipe;
  const safe = (c) => /[A-Za-z0-9._-]/.test(c);
  if (part !== '' && part !== '.' && part !== '..' && [...part].every(safe) && directory.length + 1 + part.length <= 107)
    return directory + '/' + part;
  let head = '';
  let dots = 0;
  for (const c of Buffer.from(part, 'utf8').toString('latin1')) {
    if (c === '.' && ++dots === 2) break;
    if (head.length === 32) break;
    head += safe(c) ? c : '_';
  }
  return directory + '/' + head + '.' + crypto.createHash('sha256').update(pipe).digest('hex').slice(0, 32);
}

let requestNumber = 0;
class SqlSession {
  static async open() {
    const session = new SqlSession();
    session.line = new LineSocket(sqlSocket);
    await session.line.ready();
    const hello = await session.line.ask({ version: 1, zizirUr, instanceId, idleTimeoutMinutes: 30 });
    check(hello && hello.access === 'editor', 'the SQL pipe greets: ' + show(hello));
    const opened = await session.line.ask({ version: 1, type: 'open', seq: 1 });
    check(opened?.result?.ok === true, 'the SQL session opens: ' + show(opened));
    session.context = opened.result;
    return session;
  }
  control(operation, uri) {
    const record = { version: 1, type: 'lspControl', requestId: 'r' + ++requestNumber, operation };
    if (uri !== undefined) record.documentUri = uri;
    if (operation === 'authorize') Object.assign(record, { contextId: this.context.contextId, contextRevision: this.context.contextRevision });
    return this.line.ask(record);
  }
  // The language-server pipe's socket path after authorizing `uri`, or the refusal.
  async authorize(uri) {
    const reply = await this.control('authorize', uri);
    if (reply?.result?.ok !== true) return { refused: reply?.result?.code ?? show(reply) };
    return { pipe: reply.result.endpoint.pipe, path: socketPathForPipe(pipeDirectory, reply.result.endpoint.pipe) };
  }
}

// ---------------------------------------------------------------------------
// A language-server client over the published connection.

function connectSocket(path) {
  const socket = net.createConnection(path);
  return new Promise((resolve) => {
    socket.once('connect', () => resolve(socket));
    socket.once('error', (e) => resolve({ error: e }));
  });
}

async function startClient(path) {
  const socket = await connectSocket(path);
  if (socket.error) return { error: socket.error };
  const connection = proto.createProtocolConnection(new proto.StreamMessageReader(socket), new proto.StreamMessageWriter(socket));
  connection.onError(() => {});
  connection.listen();
  const closed = new Promise((resolve) => socket.once('close', resolve));
  const init = await connection.sendRequest(proto.InitializeRequest.type, {
    processId: process.pid, rootUri: null, capabilities, clientInfo: { name: 'lsp_peer_check' },
  });
  await connection.sendNotification(proto.InitializedNotification.type, {});
  return { socket, connection, closed, caps: init.capabilities };
}

// One document as the client holds it: the TextDocument and the version the
// server was last sent.
class Doc {
  constructor(client, uri, text) {
    this.client = client;
    this.uri = uri;
    this.version = 1;
    this.shadow = TextDocument.create(uri, 'sql', 1, text);
    this.known = true; // whether the server can still know the text
  }
  open() {
    return this.client.connection.sendNotification(proto.DidOpenTextDocumentNotification.type, {
      textDocument: { uri: this.uri, languageId: 'sql', version: this.version, text: this.shadow.getText() },
    });
  }
  // Opens the document anew with `text` as version `version`.
  reopen(version, text) {
    this.version = version;
    this.shadow = TextDocument.create(this.uri, 'sql', version, text);
    this.known = true;
    return this.open();
  }
  close() {
    return this.client.connection.sendNotification(proto.DidCloseTextDocumentNotification.type, { textDocument: { uri: this.uri } });
  }
  send(contentChanges, version = ++this.version) {
    return this.client.connection.sendNotification(proto.DidChangeTextDocumentNotification.type, {
      textDocument: { uri: this.uri, version }, contentChanges,
    });
  }
  // Changes the client's text and the server's alike.
  apply(changes) {
    this.shadow = TextDocument.update(this.shadow, changes, this.version + 1);
    return this.send(changes);
  }
  replace(text) {
    this.shadow = TextDocument.create(this.uri, 'sql', this.version + 1, text);
    this.known = true;
    return this.send([{ text }]);
  }
  request(type, params = {}, token) {
    return settle(this.client.connection.sendRequest(type, { textDocument: { uri: this.uri }, ...params }, token));
  }
  // The answer once the SQL owner takes the request: it serves one table hover
  // at a time and may still be finishing one whose answer is already out.
  async answer(type, params = {}) {
    for (let attempt = 0; ; attempt++) {
      const answer = await this.request(type, params);
      if (attempt === 2000 || answer.error?.message !== 'SQL owner is busy') return answer;
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  }
}

// What an answer says, comparable across documents: a result, or an error code.
const outcome = (answer) => (answer.error ? { code: answer.error.code } : { result: answer.result ?? null });
const errorCode = (answer) => answer.error?.code;

// ---------------------------------------------------------------------------
// Texts and edits.

const pieces = ['a', ' ', 'x1', 'é', 'ß', 'ü', '中文', '𝄞', '😀', '\u{20000}', '\n', '\r\n', '\r', ';', "'", '(', ')', ',',
  'SELECT ', ' FROM ', ' WHERE ', '', '--c\n', 'QSYS2.SYSTABLES', 'A.', ' AS A', 'SUBSTR(', '/*', '"Q'];
const seedTexts = [
  "SELECT * FROM QSYS2.SYSTABLES WHERE TABLE_SCHEMA = 'DRVLIB';\r\nSELECT 1 FROM SYSIBM.SYSDUMMY1;\n",
  "SELECT 'é中😀' AS A,\r  'x' FROM T1\rWHERE B = 1;\r\n",
  "-- rapport 𝄞\nSELECT NAME, CITY\r\nFROM CUSTOMERS\nWHERE CITY = 'Zürich'\r",
  '',
  "SELECT (1 + 2) FROM T\n\n\r\n\rSELECT COUNT(*) FROM 顧客;",
  "WITH ÉX AS (SELECT 1 AS C, 'ü𝄞' AS D FROM T)\r\nSELECT C, SUBSTR(D, 1, 2) FROM ÉX AS Y\rWHERE Y.C = 1 AND ÉX.D = '中';\n",
  "SELECT A.NAME, B.CITY FROM CUSTOMERS A JOIN ORDERS B ON A.ID = B.ID WHERE UPPER(A.NAME) = 'ÅSA';",
  "SELECT '😀' FROM T; SELECT /*𝄞*/ Y.C, Z.D FROM T Y\r\nJOIN U Z ON Y.C = Z.C;\rSELECT X.C FROM V X;\n",
];

const isLow = (s, k) => k > 0 && k < s.length && s.charCodeAt(k) >= 0xdc00 && s.charCodeAt(k) <= 0xdfff;
const insideCrLf = (s, k) => k > 0 && k < s.length && s[k - 1] === '\r' && s[k] === '\n';
// TextDocument.update changes the document it is given.
const copy = (doc) => TextDocument.create(doc.uri, 'sql', doc.version, doc.getText());
const utf16Length = (doc, range) => doc.offsetAt(range.end) - doc.offsetAt(range.start);

// An offset the server must accept, drawn towards the places where conversions
// go wrong: line ends, just before and after supplementary characters.
function validOffset(doc) {
  const text = doc.getText();
  const interesting = [];
  for (let k = 0; k <= text.length; k++) {
    if (isLow(text, k) || insideCrLf(text, k)) continue;
    const c = text.charCodeAt(k);
    const before = text.charCodeAt(k - 1);
    if (k === text.length || c === 10 || c === 13 || (c >= 0xd800 && c <= 0xdbff) || (before >= 0xdc00 && before <= 0xdfff))
      interesting.push(k);
  }
  let k = random(2) === 0 && interesting.length ? pick(interesting) : random(text.length + 1);
  while (isLow(text, k) || insideCrLf(text, k)) k--;
  return k;
}

function validChange(doc) {
  const text = doc.getText();
  const start = validOffset(doc);
  let end = Math.min(text.length, start + random(6));
  while (end < start || isLow(text, end) || insideCrLf(text, end)) end++;
  const range = { start: doc.positionAt(start), end: doc.positionAt(end) };
  const change = { range, text: random(4) === 0 ? pick(pieces) + pick(pieces) : pick(pieces) };
  if (random(3) === 0) change.rangeLength = end - start;
  return change;
}

// A change the server must refuse, and why.
function refusedChange(doc) {
  const text = doc.getText();
  const lines = text.split(/\r\n|\r|\n/);
  // (A column past the line's end stands for the line's end: such a change applies.)
  const kinds = ['past the last line', 'wrong rangeLength', 'end before start', 'too long a text',
    'too long a result', 'a whole text with rangeLength'];
  if (lines.length > 1) kinds.push('end lines before start');
  const astral = [];
  for (let k = 1; k < text.length; k++) if (isLow(text, k)) astral.push(k);
  if (astral.length) kinds.push('inside a surrogate pair');
  const kind = pick(kinds);
  const line = random(lines.length);
  const at = (l, c) => ({ line: l, character: c });
  switch (kind) {
    case 'past the last line': {
      const p = at(lines.length, 0);
      return { kind, change: { range: { start: p, end: p }, text: 'x' } };
    }
    case 'wrong rangeLength': {
      const change = validChange(doc);
      change.rangeLength = utf16Length(doc, change.range) + pick([1, -1, 2]);
      if (change.rangeLength < 0) change.rangeLength = 1;
      return { kind, change };
    }
    case 'end before start': {
      if (lines[line].length === 0) return refusedChange(doc);
      return { kind, change: { range: { start: at(line, lines[line].length), end: at(line, 0) }, text: '' } };
    }
    case 'end lines before start':
      return { kind, change: { range: { start: at(1, 0), end: at(0, 0) }, text: '' } };
    case 'a whole text with rangeLength':
      return { kind, change: { text: 'SELECT 1', rangeLength: 8 } };
    case 'too long a text':
      return { kind, change: { range: { start: at(0, 0), end: at(0, 0) }, text: 'a'.repeat(262145) } };
    case 'too long a result': {
      const bytes = Buffer.byteLength(text, 'utf8');
      return { kind, change: { range: { start: at(0, 0), end: at(0, 0) }, text: 'b'.repeat(262145 - bytes) } };
    }
    default: {
      const p = doc.positionAt(pick(astral));
      return { kind, change: { range: { start: p, end: p }, text: 'x' } };
    }
  }
}

// ---------------------------------------------------------------------------
// The server's view of a document, compared with the client's.

// Where each diagnostic starts in the client's text must be the character it
// is about.
const diagnosticStart = { DEVORO001: "'", DEVORO002: '"', DEVORO003: '/*', DEVORO004: ')', DEVORO005: '(' };

function wellPlaced(doc, position) {
  const offset = doc.offsetAt(position);
  const back = doc.positionAt(offset);
  return back.line === position.line && back.character === position.character && !isLow(doc.getText(), offset);
}

// Hover positions: inside words of the client's text.
function wordPositions(doc) {
  const text = doc.getText();
  const found = [];
  for (const m of text.matchAll(/SELECT|FROM|WHERE|COUNT/g)) found.push(m.index + random(m[0].length));
  const chosen = [];
  for (let i = 0; i < 2 && found.length; i++) chosen.push(doc.positionAt(pick(found)));
  return chosen;
}

// Positions inside names of the client's text, and the name there.
const nameExpression = /[\p{L}_][\p{L}\p{N}_]*/gu;
function namePositions(doc) {
  const text = doc.getText();
  const found = [...text.matchAll(nameExpression)].filter((m) => !/^(SELECT|FROM|WHERE|AS|WITH|JOIN|ON)$/i.test(m[0]));
  const chosen = [];
  for (let i = 0; i < 2 && found.length; i++) {
    const m = pick(found);
    let k = m.index + random(m[0].length);
    if (isLow(text, k)) k--;
    chosen.push(doc.positionAt(k));
  }
  return chosen;
}
function wordAt(doc, position) {
  const offset = doc.offsetAt(position);
  for (const m of doc.getText().matchAll(nameExpression)) if (m.index <= offset && offset < m.index + m[0].length) return m[0];
  return '';
}

// A completion's edits lie on the cursor's line and hold the cursor, as the
// protocol asks; in the client's text.
function completionEditsHoldCursor(doc, position, answer) {
  const items = answer.result ? (Array.isArray(answer.result) ? answer.result : answer.result.items) : [];
  return items.every((item) => {
    const edit = item.textEdit;
    if (!edit) return true;
    return [edit.range, edit.insert, edit.replace].filter(Boolean).every((r) =>
      r.start.line === position.line && r.end.line === position.line && r.start.character <= position.character &&
      position.character <= r.end.character && wellPlaced(doc, r.start) && wellPlaced(doc, r.end));
  });
}

const formatOptions = { tabSize: 2, insertSpaces: true };

// Compares what the server answers on `doc` with what it answers on `fresh`
// given the client's text whole, and the diagnostics with the client's text.
async function compareWithFresh(doc, fresh, when) {
  const text = doc.shadow.getText();
  await fresh.replace(text);
  const diagnostics = await doc.request(proto.DocumentDiagnosticRequest.type);
  const freshDiagnostics = await fresh.request(proto.DocumentDiagnosticRequest.type);
  check(isDeepStrictEqual(outcome(diagnostics), outcome(freshDiagnostics)),
        `${when}: diagnostics ${show(outcome(diagnostics))} = on the text sent whole ${show(outcome(freshDiagnostics))}`);
  for (const d of diagnostics.result?.items ?? []) {
    const placed = wellPlaced(doc.shadow, d.range.start) && wellPlaced(doc.shadow, d.range.end);
    const expected = diagnosticStart[d.code];
    const at = doc.shadow.getText({ start: d.range.start, end: doc.shadow.positionAt(doc.shadow.offsetAt(d.range.start) + 2) });
    check(placed && (expected === undefined || at.startsWith(expected)),
          `${when}: ${d.code} at ${show(d.range)} lies on "${expected ?? ''}" of the client's text (found ${show(at)})`);
  }
  const edits = await doc.request(proto.DocumentFormattingRequest.type, { options: formatOptions });
  const freshEdits = await fresh.request(proto.DocumentFormattingRequest.type, { options: formatOptions });
  const formatted = edits.error ? { code: edits.error.code } : TextDocument.applyEdits(doc.shadow, edits.result ?? []);
  const freshFormatted = freshEdits.error ? { code: freshEdits.error.code }
    : TextDocument.applyEdits(TextDocument.create(fresh.uri, 'sql', 1, text), freshEdits.result ?? []);
  check(isDeepStrictEqual(formatted, freshFormatted), `${when}: formatting ${show(formatted)} = on the text sent whole ${show(freshFormatted)}`);
  const symbols = await doc.request(proto.DocumentSymbolRequest.type);
  const freshSymbols = await fresh.request(proto.DocumentSymbolRequest.type);
  check(isDeepStrictEqual(outcome(symbols), outcome(freshSymbols)), `${when}: document symbols = on the text sent whole`);
  // Position and range requests anywhere the client can put the cursor.
  const anywhere = doc.shadow.positionAt(validOffset(doc.shadow));
  const other = doc.shadow.positionAt(validOffset(doc.shadow));
  const range = doc.shadow.offsetAt(anywhere) <= doc.shadow.offsetAt(other) ? { start: anywhere, end: other } : { start: other, end: anywhere };
  const asked = [
    ['definition', proto.DefinitionRequest.type, { position: anywhere }],
    ['references', proto.ReferencesRequest.type, { position: anywhere, context: { includeDeclaration: true } }],
    ['code actions', proto.CodeActionRequest.type, { range, context: { diagnostics: [] } }],
    ['range formatting', proto.DocumentRangeFormattingRequest.type, { range, options: formatOptions }],
    ['hover', proto.HoverRequest.type, { position: anywhere }],
    ['signature help', proto.SignatureHelpRequest.type, { position: anywhere }],
  ];
  if (random(3) === 0) asked.push(['completion', proto.CompletionRequest.type, { position: anywhere }]);
  // Quick fixes where the diagnostics are.
  for (const d of (diagnostics.result?.items ?? []).slice(0, 2))
    asked.push(['quick fixes', proto.CodeActionRequest.type, { range: d.range, context: { diagnostics: [d], only: ['quickfix'] } }]);
  for (const [what, type, params] of asked) {
    const mine = ownEdits(outcome(await doc.answer(type, params)), doc);
    const theirs = ownEdits(outcome(await fresh.answer(type, params)), fresh);
    check(isDeepStrictEqual(mine, theirs),
          `${when}: ${what} at ${show(params.position ?? params.range)} ${show(mine)} = on the text sent whole ${show(theirs)}`);
    if (what === 'completion')
      check(completionEditsHoldCursor(doc.shadow, params.position, mine), `${when}: the completion's edits hold the cursor ${show(params.position)}`);
  }
  // Names: their definition and references, and where those point in the client's text.
  for (const position of namePositions(doc.shadow)) {
    const word = wordAt(doc.shadow, position);
    for (const [what, type, params] of [
      ['definition', proto.DefinitionRequest.type, { position }],
      ['references', proto.ReferencesRequest.type, { position, context: { includeDeclaration: true } }],
    ]) {
      const mine = await doc.request(type, params);
      const theirs = await fresh.request(type, params);
      check(isDeepStrictEqual(ownEdits(outcome(mine), doc), ownEdits(outcome(theirs), fresh)),
            `${when}: ${what} of ${show(word)} at ${show(position)} ${show(outcome(mine))} = on the text sent whole ${show(outcome(theirs))}`);
      const found = mine.result ? (Array.isArray(mine.result) ? mine.result : [mine.result]) : [];
      for (const location of found) {
        const named = doc.shadow.getText(location.range ?? location.targetSelectionRange).replaceAll('"', '');
        check((location.uri ?? location.targetUri) === doc.uri && named.toUpperCase() === word.toUpperCase(),
              `${when}: ${what} of ${show(word)} points at ${show(named)} in the client's text`);
      }
    }
  }
  // Signature help inside a function's parentheses.
  for (const m of doc.shadow.getText().matchAll(/(SUBSTR|UPPER|COUNT)\(/g)) {
    const position = doc.shadow.positionAt(m.index + m[0].length + random(3));
    const mine = await doc.request(proto.SignatureHelpRequest.type, { position });
    const theirs = await fresh.request(proto.SignatureHelpRequest.type, { position });
    check(isDeepStrictEqual(outcome(mine), outcome(theirs)),
          `${when}: signature help at ${show(position)} ${show(outcome(mine))} = on the text sent whole ${show(outcome(theirs))}`);
    break;
  }
  for (const position of wordPositions(doc.shadow)) {
    const hover = await doc.answer(proto.HoverRequest.type, { position });
    const freshHover = await fresh.answer(proto.HoverRequest.type, { position });
    check(isDeepStrictEqual(outcome(hover), outcome(freshHover)),
          `${when}: hover at ${show(position)} ${show(outcome(hover))} = on the text sent whole ${show(outcome(freshHover))}`);
    const range = hover.result?.range;
    if (range) {
      const word = doc.shadow.getText(range);
      check(/^[A-Z_0-9]+$/i.test(word) && doc.shadow.offsetAt(range.start) <= doc.shadow.offsetAt(position) &&
            doc.shadow.offsetAt(position) < doc.shadow.offsetAt(range.end),
            `${when}: the hover's range ${show(range)} covers the hovered word of the client's text (${show(word)})`);
    }
  }
}

// An answer with "this document" where it names the document, and "its
// version" where it names the version the client last sent, so that the
// answers on two documents can be compared.
function ownEdits(value, doc) {
  if (Array.isArray(value)) return value.map((v) => ownEdits(v, doc));
  if (value === doc.uri) return 'this document';
  if (value === null || typeof value !== 'object') return value;
  return Object.fromEntries(Object.entries(value).map(([k, v]) =>
    [k, k === 'version' && value.uri === doc.uri && v === doc.version ? 'its version' : ownEdits(v, doc)]));
}

// After a change the server must refuse, the document's text is unknown: every
// request on it is refused, a range change keeps it unknown, and only a whole
// text brings it back.
async function expectUnknown(doc, why) {
  const diagnostics = await doc.request(proto.DocumentDiagnosticRequest.type);
  const hover = await doc.request(proto.HoverRequest.type, { position: { line: 0, character: 0 } });
  const formatting = await doc.request(proto.DocumentFormattingRequest.type, { options: formatOptions });
  check(errorCode(diagnostics) === -32602 && errorCode(hover) === -32602 && errorCode(formatting) === -32602,
        `${why}: the text is unknown (${show([outcome(diagnostics), outcome(hover), outcome(formatting)])})`);
}

// ---------------------------------------------------------------------------
// 1. Document sync on many documents at once.

const session = await SqlSession.open();
const uris = [];
for (let i = 0; i < 16; i++) uris.push(`file:///work/peer/doc${i}.sql`);
let endpoint;
for (const uri of uris) {
  const authorized = await session.authorize(uri);
  if (authorized.pipe) endpoint ??= authorized;
  check(authorized.pipe && authorized.pipe === endpoint.pipe, `authorize ${uri}: one endpoint for the connection (${show(authorized)})`);
}
const seventeenth = await session.authorize('file:///work/peer/doc16.sql');
check(seventeenth.refused === 'limit', 'a seventeenth document is refused "limit": ' + show(seventeenth));

const main = await startClient(endpoint.path);
check(!main.error, 'the language-server pipe accepts its client');
const docs = uris.slice(0, 15).map((uri, i) => new Doc(main, uri, seedTexts[i % seedTexts.length]));
const fresh = new Doc(main, uris[15], '');
for (const doc of [...docs, fresh]) await doc.open();
// A seventeenth open document is not kept.
const extra = new Doc(main, 'file:///work/peer/doc16.sql', 'SELECT 1');
await extra.open();
check(errorCode(await extra.request(proto.DocumentDiagnosticRequest.type)) === -32602, 'a seventeenth open document is not kept');

// Changes that join or split line ends, several in one notification: a CR
// that meets an LF becomes one line end, so the lines after it move up.
const at = (line, character) => ({ line, character });
const insertAt = (line, character, text) => ({ range: { start: at(line, character), end: at(line, character) }, text });
const crafted = [
  ['a\rb\rc', [insertAt(1, 0, '\n'), insertAt(1, 1, 'X'), insertAt(2, 0, '\n')], 'an LF after a lone CR, then edits below'],
  ['a\rX\nb', [{ range: { start: at(1, 0), end: at(1, 1) }, text: '' }, insertAt(1, 0, 'é')], 'a deletion that joins CR and LF'],
  ['ab\nc', [{ range: { start: at(0, 1), end: at(0, 2) }, text: '\r' }, insertAt(1, 1, '𝄞')], 'a replacement that ends in CR before an LF'],
  ['a\r', [insertAt(1, 0, '\n'), insertAt(1, 0, 'z')], 'an LF after a final CR'],
  ['a\r\nb', [{ range: { start: at(0, 1), end: at(1, 0) }, text: '\r' }, insertAt(1, 0, '\n'), insertAt(1, 1, 'q')],
    'a CR LF replaced by a CR, then joined again'],
  ['𝄞\r😀\n中', [insertAt(0, 2, '\n'), insertAt(1, 0, '\r'), insertAt(3, 2, '\r'), insertAt(3, 0, 'é')],
    'line ends next to supplementary characters'],
  ['x\ny\nz', [insertAt(2, 1, '!'), insertAt(0, 0, '\r'), insertAt(3, 0, '?'), insertAt(1, 0, '\n')], 'edits above and below each other'],
];
for (const [text, changes, what] of crafted) {
  const doc = docs[0];
  await doc.replace(text);
  await doc.apply(changes);
  const lines = [];
  for (let line = 0; line < doc.shadow.lineCount; line++) lines.push(doc.shadow.getText({ start: at(line, 0), end: at(line + 1, 0) }));
  await compareWithFresh(doc, fresh, `${what} (${show(lines)})`);
}

// Names the document defines, after supplementary characters and every kind
// of line end: their definition lies where the client's text has it.
{
  const doc = docs[0];
  await doc.replace("SELECT '𝄞😀' FROM T; SELECT /* é中𝄞 */ Y.C, Z.D\rFROM T\r\n  Y JOIN U Z ON Y.C = Z.C;\n");
  const text = doc.shadow.getText();
  const use = doc.shadow.positionAt(text.indexOf('Y.C'));
  const declared = text.indexOf('  Y') + 2;
  const definition = await doc.request(proto.DefinitionRequest.type, { position: use });
  const found = definition.result ? (Array.isArray(definition.result) ? definition.result : [definition.result]) : [];
  check(found.length === 1 && doc.shadow.offsetAt(found[0].range.start) === declared &&
        doc.shadow.offsetAt(found[0].range.end) === declared + 1,
        'the definition of a correlation name lies on its declaration in the client\'s text: ' + show(outcome(definition)));
  const references = await doc.request(proto.ReferencesRequest.type, { position: use, context: { includeDeclaration: true } });
  const named = (references.result ?? []).map((l) => doc.shadow.getText(l.range));
  check(named.length === 3 && named.every((t) => t === 'Y'), 'its references are the Ys of the client\'s text: ' + show(outcome(references)));
  await compareWithFresh(doc, fresh, 'a document that defines names');
}

// A table's and a schema's hover, answered by the SQL owner from the host's
// catalog, lies on the name in the client's text after supplementary
// characters and line ends.
for (const text of ["SELECT '😀𝄞', SRCDTA FROM DRVLIB.QRPGLESRC", "SELECT X.SRCDTA\r\nFROM /*é中😀*/ DRVLIB.QRPGLESRC X"]) {
  const doc = docs[0];
  await doc.replace(text);
  for (const name of ['DRVLIB', 'QRPGLESRC']) {
    const hover = await doc.answer(proto.HoverRequest.type, { position: doc.shadow.positionAt(text.indexOf(name) + 1) });
    check(hover.result?.range && doc.shadow.getText(hover.result.range) === name && hover.result.contents.value.includes(name),
          `the hover of ${name} in ${show(text)} lies on it: ${show(outcome(hover))}`);
  }
}

// A table completed after supplementary characters: its edit replaces what
// the client's text has typed of it.
for (const text of ["SELECT '😀𝄞' FROM DRVLIB.QR", "SELECT 1\r\nFROM /*中😀*/ DRVLIB.QRP"]) {
  const doc = docs[0];
  await doc.replace(text);
  const completion = await doc.answer(proto.CompletionRequest.type, { position: doc.shadow.positionAt(text.length) });
  const item = completion.result?.items?.find((i) => i.label === 'QRPGLESRC');
  check(item?.textEdit && doc.shadow.getText(item.textEdit.range ?? item.textEdit.replace) === text.slice(text.lastIndexOf('.') + 1),
        `completing ${show(text)} replaces what is typed of the table: ${show(outcome(completion))}`);
}

let refusals = 0;
let edits = 0;
for (let batch = 0; batch < 90; batch++) {
  const doc = docs[random(docs.length)];
  if (doc.known && random(8) === 0) {
    // A refused change, alone or after changes that would have applied.
    // The refused change is drawn on the text the changes before it leave.
    const changes = [];
    const shadow = copy(doc.shadow);
    if (random(2) === 0) {
      changes.push(validChange(shadow));
      TextDocument.update(shadow, changes, shadow.version);
    }
    const { kind, change } = refusedChange(shadow);
    changes.push(change);
    await doc.send(changes);
    doc.known = false;
    refusals++;
    await expectUnknown(doc, `batch ${batch}: a change ${kind}`);
    // A change with a range cannot follow an unknown text.
    await doc.send([validChange(doc.shadow)]);
    await expectUnknown(doc, `batch ${batch}: a range change after a change ${kind}`);
    await doc.replace(doc.shadow.getText());
    await compareWithFresh(doc, fresh, `batch ${batch}: the whole text after a change ${kind}`);
    continue;
  }
  if (doc.known && random(8) === 0) {
    // Notifications whose changes cannot all be applied: the text becomes unknown.
    // (Any number of changes within the message's bound applies.)
    const kind = pick(['without a newer version', 'with no change']);
    if (kind === 'without a newer version') await doc.send([validChange(doc.shadow)], doc.version);
    else await doc.send([]);
    doc.known = false;
    refusals++;
    await expectUnknown(doc, `batch ${batch}: a notification ${kind}`);
    await doc.replace(doc.shadow.getText());
    await compareWithFresh(doc, fresh, `batch ${batch}: the whole text after a notification ${kind}`);
    continue;
  }
  if (doc.known && random(24) === 0) {
    // A didChange the server cannot read leaves the document's text unknown
    // until a whole text comes.
    await doc.client.connection.sendNotification(proto.DidChangeTextDocumentNotification.type, {
      textDocument: { uri: doc.uri, version: 2147483648 }, contentChanges: [{ text: 'SELECT 1' }],
    });
    refusals++;
    await expectUnknown(doc, `batch ${batch}: a didChange that cannot be read`);
    await doc.replace(doc.shadow.getText());
    await compareWithFresh(doc, fresh, `batch ${batch}: the whole text after a didChange that could not be read`);
    continue;
  }
  // Several notifications, some with several changes each.
  for (let n = 1 + random(3); n > 0; n--) {
    const changes = [];
    const shadow = copy(doc.shadow);
    for (let k = 1 + random(3); k > 0; k--) {
      const change = validChange(shadow);
      changes.push(change);
      TextDocument.update(shadow, [change], shadow.version);
    }
    edits += changes.length;
    await doc.apply(changes);
  }
  if (batch % 3 === 0) await compareWithFresh(doc, fresh, `batch ${batch} (${doc.uri})`);
}
for (const doc of docs) await compareWithFresh(doc, fresh, `after all batches (${doc.uri})`);
console.log(`note: ${edits} edits applied, ${refusals} refused changes`);

// ---------------------------------------------------------------------------
// 2. Requests while the text changes.

// Each answer is the stale error or the answer the same request gets on the
// text it was asked on, never one computed on another text.
const raced = docs[0];
await raced.replace("SELECT NAME FROM DRVLIB.QRPGLESRC WHERE 1 = 1;\nSELECT COUNT(*) FROM T;\n");
// A keyword's hover is answered from the server's own documentation; a
// table's and a completion go through the SQL owner, and so take a while.
const asking = {
  hover: [proto.HoverRequest.type, { line: 1, character: 2 }],
  'table hover': [proto.HoverRequest.type, { line: 0, character: 27 }],
  completion: [proto.CompletionRequest.type, { line: 0, character: 17 }],
};
const hoverAt = asking.hover[1];
const expected = {};
for (const [kind, [type, position]] of Object.entries(asking)) expected[kind] = outcome(await raced.answer(type, { position }));
check(expected.hover.result?.range !== undefined, 'a hover on a keyword answers: ' + show(expected.hover));
check(Object.values(expected).every((e) => e.code === undefined), 'the raced requests answer when nothing overtakes them: ' + show(expected));
check(expected['table hover'].result?.contents?.value?.includes('DRVLIB.QRPGLESRC'), 'a table hover answers: ' + show(expected['table hover']));
const tally = {};
for (let round = 0; round < 24; round++) {
  const kind = Object.keys(asking)[round % 3];
  const [type, position] = asking[kind];
  const how = ['change', 'cancel', 'cancel and change', 'again'][Math.floor(round / 3) % 4];
  const source = new proto.CancellationTokenSource();
  const asked = raced.request(type, { position }, source.token);
  const text = raced.shadow.getText();
  if (how.includes('cancel')) source.cancel();
  // The change makes another text at the same places: another keyword, table and clause.
  if (how.includes('change'))
    await raced.replace(text.replace('SELECT COUNT', 'DELETE COUNT').replace('FROM DRVLIB.QRPGLESRC', 'INTO QGPL.QCLSRC     '));
  const second = how === 'again' ? raced.request(type, { position }) : null;
  const answer = await asked;
  const allowed = how === 'change' ? [-32801] : how === 'cancel' ? [-32800] : how === 'cancel and change' ? [-32800, -32801] : [-32801];
  // The owner serves one table hover at a time, and goes on serving one that
  // was given up: until it is done, a newer one finds it busy.
  const busy = (a) => kind === 'table hover' && errorCode(a) === -32803 && a.error.message === 'SQL owner is busy';
  const stale = allowed.includes(errorCode(answer)) || busy(answer);
  const seen = `${kind} ${how}: ${stale ? errorCode(answer) : 'answered'}`;
  tally[seen] = (tally[seen] ?? 0) + 1;
  check(stale || isDeepStrictEqual(outcome(answer), expected[kind]),
        `${kind}, then ${how}: ${show(outcome(answer))} is ${allowed} or the answer on its text ${show(expected[kind])}`);
  if (second) {
    const later = await second;
    check(busy(later) || isDeepStrictEqual(outcome(later), expected[kind]),
          `${kind} asked again: the newer request answers ${show(later.error ?? outcome(later))}`);
  }
  // Back to the text the expected answers were computed on.
  if (how.includes('change')) await raced.replace(text);
}
{
  // The owner done with every hover given up.
  const [type, position] = asking['table hover'];
  await raced.answer(type, { position });
}
console.log('note: ' + show(tally));

// Requests on many documents at once are each answered for their own text.
const spread = await Promise.all(docs.map((doc) => doc.request(proto.DocumentDiagnosticRequest.type)));
for (let i = 0; i < docs.length; i++) {
  const alone = await docs[i].request(proto.DocumentDiagnosticRequest.type);
  check(isDeepStrictEqual(outcome(spread[i]), outcome(alone)), `diagnostics of ${docs[i].uri} asked alongside the others = asked alone`);
}

// Completions on every document at once. The documents share one SQL owner,
// which serves one request at a time and gives it up for a newer one: each
// answer is a stale error (-32801, or -32800 for a request the owner dropped)
// or what the same request answers alone, and the last is answered.
const positions = docs.map((doc) => doc.shadow.positionAt(validOffset(doc.shadow)));
const together = await Promise.all(docs.map((doc, i) => doc.request(proto.CompletionRequest.type, { position: positions[i] })));
for (let i = 0; i < docs.length; i++) {
  const alone = await docs[i].request(proto.CompletionRequest.type, { position: positions[i] });
  check(isDeepStrictEqual(outcome(together[i]), outcome(alone)) || (i + 1 < docs.length && [-32801, -32800].includes(errorCode(together[i]))),
        `completion on ${docs[i].uri} asked alongside the others ${show(outcome(together[i]))} = asked alone ${show(outcome(alone))}`);
}

// Close and reopen: the closed document loses its authorization with its text.
const reopened = docs[1];
await reopened.close();
check(errorCode(await reopened.request(proto.DocumentDiagnosticRequest.type)) === -32602, 'a closed document is not served');
await reopened.reopen(7, 'SELECT 𝄞 FROM T\r\n');
const unowned = await reopened.request(proto.DocumentDiagnosticRequest.type);
check(errorCode(unowned) === -32803 && unowned.error.message === 'Document has no authorized SQL owner',
      'a reopened document has no SQL owner until it is authorized again: ' + show(outcome(unowned)));
const again = await session.authorize(reopened.uri);
check(again.pipe === endpoint.pipe, 'authorizing it again answers the same endpoint: ' + show(again));
await reopened.apply([{ range: { start: { line: 0, character: 9 }, end: { line: 0, character: 9 } }, text: 'é' }]);
await compareWithFresh(reopened, fresh, 'the reopened document');

// A second didOpen without a didClose drops the document (its SQL owner
// stays); the next didOpen serves it.
{
  const twice = docs[4];
  await twice.open();
  check(errorCode(await twice.request(proto.DocumentDiagnosticRequest.type)) === -32602, 'a second didOpen drops the document');
  await twice.reopen(1, "SELECT 'é𝄞\r\nFROM T");
  await compareWithFresh(twice, fresh, 'the document opened a third time');
}

// The largest text is kept, at open and after a change; one byte more at
// open is stored as unknown until a whole text comes.
const big = docs[3];
await big.close();
await big.reopen(1, 'SELECT é FROM T;\n' + '-'.repeat(262145 - 18));
await expectUnknown(big, 'a text of 262,145 bytes at open');
check((await session.authorize(big.uri)).pipe === endpoint.pipe, 'the big document is authorized again');
await big.replace('SELECT é FROM T;\n' + '-'.repeat(262144 - 18));
await compareWithFresh(big, fresh, 'a text of 262,144 bytes');
await big.apply([{ range: { start: at(1, 0), end: at(1, 2) }, text: '' }, insertAt(0, 0, '𝄞')]);
await compareWithFresh(big, fresh, 'a change to 262,144 bytes');
await big.replace(seedTexts[0]);

// A second client on a serving pipe is refused, and the first goes on.
const intruder = await connectSocket(endpoint.path);
if (!intruder.error) {
  const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { capabilities: {} } });
  intruder.write(`Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
  const got = await new Promise((resolve) => {
    intruder.once('data', (d) => resolve(d.toString()));
    intruder.once('close', () => resolve(null));
    intruder.once('error', () => resolve(null));
  });
  check(got === null, 'a second client on a serving pipe is not served: ' + show(got));
  intruder.destroy();
} else {
  check(true, 'a second client on a serving pipe is refused');
}
check(isDeepStrictEqual(outcome(await raced.request(proto.HoverRequest.type, { position: hoverAt })), expected.hover),
      'the first client is served after a second one tried');

// ---------------------------------------------------------------------------
// 3. Framing as a peer writes it, on another connection's pipe.

class RawPeer {
  static async connect(path) {
    const peer = new RawPeer();
    peer.socket = await connectSocket(path);
    if (peer.socket.error) return { error: peer.socket.error };
    peer.buffer = Buffer.alloc(0);
    peer.waiting = null;
    peer.closed = false;
    peer.socket.on('data', (d) => {
      peer.buffer = Buffer.concat([peer.buffer, d]);
      peer.wake();
    });
    peer.socket.on('close', () => {
      peer.closed = true;
      peer.wake();
    });
    peer.socket.on('error', () => {});
    return peer;
  }
  wake() {
    const w = this.waiting;
    this.waiting = null;
    w?.();
  }
  // The next framed message, or null when the server closed the pipe.
  async message() {
    for (;;) {
      const end = this.buffer.indexOf('\r\n\r\n');
      if (end >= 0) {
        const length = Number(/Content-Length: (\d+)/.exec(this.buffer.slice(0, end).toString())?.[1]);
        if (this.buffer.length >= end + 4 + length) {
          const body = this.buffer.slice(end + 4, end + 4 + length).toString();
          this.buffer = this.buffer.slice(end + 4 + length);
          return JSON.parse(body);
        }
      }
      if (this.closed) return null;
      await new Promise((resolve) => { this.waiting = resolve; });
    }
  }
  async write(...parts) {
    for (const part of parts) {
      await new Promise((resolve) => this.socket.write(part, resolve));
      await turn();
    }
  }
  end() {
    this.socket.destroy();
  }
}
const frame = (body, header = '') => `${header}Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
const requestBody = (id, method, params) => JSON.stringify({ jsonrpc: '2.0', id, method, ...(params ? { params } : {}) });

const other = await SqlSession.open();
let otherPipe = null;
// A fresh pipe of the other connection: the old listener stopped first.
async function freshPeer(uri = 'file:///work/peer/framing.sql') {
  const detached = await other.control('detach');
  check(detached?.result?.ok === true, 'detach answers ok');
  const authorized = await other.authorize(uri);
  check(authorized.pipe && authorized.pipe !== otherPipe, 'authorize after detach gives a new pipe: ' + show(authorized));
  otherPipe = authorized.pipe;
  return RawPeer.connect(authorized.path);
}

{
  const peer = await freshPeer();
  // Split across writes, byte by byte through the header.
  const init = frame(requestBody(1, 'initialize', { capabilities: {} }));
  await peer.write(...[...init.slice(0, 30)], init.slice(30, 40), init.slice(40));
  const answer = await peer.message();
  check(answer?.id === 1 && typeof answer.result?.capabilities === 'object', 'a message split across writes is read: ' + show(answer));
  // Two messages in one write, then one in the middle of another's header.
  await peer.write(frame(JSON.stringify({ jsonrpc: '2.0', method: 'initialized', params: {} })) + frame(requestBody(2, 'sql/none')) +
                   frame(requestBody(3, 'sql/none')).slice(0, 5));
  await peer.write(frame(requestBody(3, 'sql/none')).slice(5));
  const two = [await peer.message(), await peer.message()];
  check(two[0]?.id === 2 && two[0].error?.code === -32601 && two[1]?.id === 3 && two[1].error?.code === -32601,
        'messages joined in one write are answered in order: ' + show(two));
  // Extra header fields, letter case and padding.
  await peer.write(frame(requestBody(4, 'sql/none'), 'X-Editor: peer\r\nContent-Type: application/vscode-jsonrpc; charset="UTF-8"\r\n'));
  await peer.write(`content-LENGTH:  ${requestBody(5, 'sql/none').length} \r\nX-Empty:\r\n\r\n${requestBody(5, 'sql/none')}`);
  const fields = [await peer.message(), await peer.message()];
  check(fields[0]?.id === 4 && fields[1]?.id === 5, 'headers with other fields are read: ' + show(fields));
  // Leading zeros in the length; a header of exactly 8,192 bytes.
  const padded = requestBody(6, 'sql/none');
  await peer.write(`Content-Length: 000${padded.length}\r\n\r\n${padded}`);
  const exact = requestBody(7, 'sql/none');
  const lengthLine = `Content-Length: ${exact.length}\r\n`;
  await peer.write(`X-Fill: ${'f'.repeat(8192 - lengthLine.length - 'X-Fill: \r\n\r\n'.length)}\r\n${lengthLine}\r\n${exact}`);
  const sized = [await peer.message(), await peer.message()];
  check(sized[0]?.id === 6 && sized[1]?.id === 7, 'a length with leading zeros and a header of 8,192 bytes are read: ' + show(sized));
  // Fifty messages cut at random places and written piece by piece.
  const stream = Buffer.from(Array.from({ length: 50 }, (_, i) => frame(requestBody(100 + i, 'sql/none', { text: 'é𝄞'.repeat(i) }))).join(''));
  const pieces = [];
  for (let at = 0; at < stream.length;) {
    const next = Math.min(stream.length, at + 1 + random(120));
    pieces.push(stream.subarray(at, next));
    at = next;
  }
  await peer.write(...pieces);
  const fifty = [];
  for (let i = 0; i < 50; i++) fifty.push((await peer.message())?.id);
  check(isDeepStrictEqual(fifty, Array.from({ length: 50 }, (_, i) => 100 + i)), 'messages cut at random places are all read, in order: ' + show(fifty));
  // Bodies that are not requests are answered as such, and reading goes on.
  const notRequests = [
    ['{"jsonrpc":"2.0","id":6,', -32700, null, 'invalid JSON'],
    ['', -32700, null, 'an empty body'],
    [`[${requestBody(7, 'sql/none')},${requestBody(8, 'sql/none')}]`, -32600, null, 'a batch array'],
    [`{"jsonrpc":"2.0","id":9,"method":"sql/none","params":${'['.repeat(33)}1${']'.repeat(33)}}`, -32600, null, 'too deep a body'],
    [requestBody(10, 'sql/none') + ' x', -32700, null, 'text after the body'],
    [requestBody(11.5, 'sql/none'), -32600, null, 'a fractional id'],
    [JSON.stringify({ jsonrpc: '1.0', id: 12, method: 'sql/none' }), -32600, 12, 'another jsonrpc version'],
  ];
  for (const [body, code, id, what] of notRequests) {
    await peer.write(frame(body));
    const got = await peer.message();
    check(got?.error?.code === code && got.id === id, `${what}: answered ${code} with id ${id}: ${show(got)}`);
  }
  // A response from the client and a malformed notification are not answered.
  await peer.write(frame('{"jsonrpc":"2.0","id":77,"result":{}}') + frame('{"jsonrpc":"1.0","method":"x"}') + frame(requestBody(13, 'sql/none')));
  check((await peer.message())?.id === 13, 'a client response and a bad notification are not answered');
  // The largest body is read; one byte more is read and dropped, refused
  // under its id; a length past what is ever dropped ends the connection unanswered.
  const largest = requestBody(14, 'sql/none');
  await peer.write(frame(largest + ' '.repeat(1048576 - Buffer.byteLength(largest))));
  check((await peer.message())?.id === 14, 'a body of 1,048,576 bytes is read');
  await peer.write(frame(largest + ' '.repeat(1048577 - Buffer.byteLength(largest))));
  const dropped = await peer.message();
  check(dropped?.id === 14 && dropped.error?.code === -32803, `a body of 1,048,577 bytes is refused: ${show(dropped)}`);
  await peer.write('Content-Length: 67108865\r\n\r\n');
  check((await peer.message()) === null, 'a length over 64 MiB ends the connection without an answer');
  peer.end();
}

{
  // An answer that finishes while the next message is half read is written,
  // and the rest of that message is read as if nothing had come between.
  const uri = 'file:///work/peer/framing.sql';
  const peer = await freshPeer(uri);
  await peer.write(frame(requestBody(1, 'initialize', { capabilities: { textDocument: { diagnostic: {} } } })));
  await peer.message();
  await peer.write(frame(JSON.stringify({ jsonrpc: '2.0', method: 'initialized', params: {} })) +
                   frame(JSON.stringify({ jsonrpc: '2.0', method: 'textDocument/didOpen',
                     params: { textDocument: { uri, languageId: 'sql', version: 1, text: 'SELECT * FROM QSYS2.' } } })));
  const next = frame(requestBody('second', 'sql/none'));
  await peer.write(frame(requestBody('first', 'textDocument/completion',
    { textDocument: { uri }, position: { line: 0, character: 20 } })) + next.slice(0, 12));
  const first = await peer.message();
  check(first?.id === 'first' && (first.result !== undefined || first.error !== undefined), 'a completion is answered: ' + show(first));
  await peer.write(next.slice(12));
  const second = await peer.message();
  check(second?.id === 'second' && second.error?.code === -32601, 'the message half read meanwhile is read whole: ' + show(second));
  // A burst in one write: completions that supersede each other, diagnostics
  // between them. Every request is answered once; each superseded completion
  // with the stale error, the last with its list, every diagnostic alike.
  const burst = [];
  for (let i = 0; i < 40; i++) {
    burst.push(frame(requestBody(`c${i}`, 'textDocument/completion', { textDocument: { uri }, position: { line: 0, character: 20 } })));
    burst.push(frame(requestBody(`d${i}`, 'textDocument/diagnostic', { textDocument: { uri } })));
  }
  await peer.write(burst.join(''));
  const answered = new Map();
  for (let i = 0; i < 80; i++) {
    const got = await peer.message();
    if (!got) break;
    answered.set(got.id, [...(answered.get(got.id) ?? []), got]);
  }
  const once = [...answered.values()].every((list) => list.length === 1) && answered.size === 80;
  const completions = Array.from({ length: 40 }, (_, i) => answered.get(`c${i}`)?.[0]);
  const diagnostics = Array.from({ length: 40 }, (_, i) => answered.get(`d${i}`)?.[0]);
  check(once, `every request of a burst is answered once (${answered.size} ids)`);
  check(completions.slice(0, 39).every((c) => c?.result !== undefined || [-32801, -32800].includes(c?.error?.code)) &&
        completions[39]?.result !== undefined, 'superseded completions answer stale, the last its list: ' + show(completions.map((c) => c?.error?.code ?? 'list')));
  check(diagnostics.every((d) => isDeepStrictEqual(d?.result, diagnostics[0]?.result) && d.result !== undefined),
        'every diagnostic of the burst answers the same report');
  // Cancelling by a string id; cancelling an id nothing has is not answered.
  await peer.write(frame(requestBody('k1', 'textDocument/completion', { textDocument: { uri }, position: { line: 0, character: 20 } })) +
                   frame(JSON.stringify({ jsonrpc: '2.0', method: '$/cancelRequest', params: { id: 'k1' } })) +
                   frame(JSON.stringify({ jsonrpc: '2.0', method: '$/cancelRequest', params: { id: 'nothing' } })) +
                   frame(requestBody('k2', 'sql/none')));
  const cancelled = [await peer.message(), await peer.message()];
  const k1 = cancelled.find((m) => m?.id === 'k1');
  check(cancelled.some((m) => m?.id === 'k2') && (k1?.error?.code === -32800 || k1?.result !== undefined),
        'a request cancelled by its string id answers -32800 or its list, and nothing else is answered: ' + show(cancelled));
  // A pipe closed while an answer is pending.
  await peer.write(frame(requestBody('third', 'textDocument/completion', { textDocument: { uri }, position: { line: 0, character: 20 } })));
  peer.end();
}

{
  // Bodies a peer may write that the client library never would: string ids,
  // an id reused while its request is in flight, escaped and unpaired
  // surrogates, bytes that are not UTF-8.
  const uri = 'file:///work/peer/framing.sql';
  const peer = await freshPeer(uri);
  const send = (body) => peer.write(frame(body));
  const notify = (method, params) => send(JSON.stringify({ jsonrpc: '2.0', method, params }));
  await send(requestBody(1, 'initialize', { capabilities: { textDocument: { diagnostic: {} } } }));
  await peer.message();
  await notify('initialized', {});
  const diagnose = async (id) => {
    await send(requestBody(id, 'textDocument/diagnostic', { textDocument: { uri } }));
    return peer.message();
  };
  // An escaped pair is one supplementary character: the string after it is
  // two UTF-16 units further on.
  await notify('textDocument/didOpen', { textDocument: { uri, languageId: 'sql', version: 1, text: 'x' } });
  await send('{"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":"' + uri +
             '","version":2},"contentChanges":[{"text":"SELECT \\ud834\\udd1e, \'open"}]}}');
  const escaped = await diagnose('s1');
  check(escaped?.id === 's1' && escaped.result?.items?.[0]?.range?.start?.character === 11,
        'an escaped surrogate pair counts two units: ' + show(escaped));
  // An unpaired surrogate is not text: the body is not JSON. The change could
  // not be read, so the document's text is unknown (the editor is told) until
  // a whole text comes.
  await send('{"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":"' + uri +
             '","version":3},"contentChanges":[{"text":"SELECT \\ud834 \'"}]}}');
  const unpaired = await peer.message();
  check(unpaired?.id === null && (unpaired.error?.code === -32700 || unpaired.error?.code === -32600),
        'an unpaired surrogate is refused as a body: ' + show(unpaired));
  const lost = await peer.message();
  check(lost?.method === 'window/showMessage' && lost.params?.message?.includes(uri),
        'the editor is told the text is lost: ' + show(lost));
  check((await diagnose('s2'))?.error?.code === -32602, 'the text is unknown after a change that could not be read');
  await notify('textDocument/didChange', { textDocument: { uri, version: 4 }, contentChanges: [{ text: "SELECT \ud834\udd1e, 'open" }] });
  check(isDeepStrictEqual(await diagnose('s2b'), { ...escaped, id: 's2b' }), 'a whole text brings it back');
  // The messages up to the answer to `id` (notifications and refusals of
  // bodies before it included).
  const through = async (id) => {
    const seen = [];
    for (;;) {
      const m = await peer.message();
      seen.push(m);
      if (m === null || m.id === id) return seen;
    }
  };
  // Bytes that are not UTF-8 in a text.
  const invalid = Buffer.concat([
    Buffer.from('{"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":"' + uri + '","version":5},'),
    Buffer.from('"contentChanges":[{"text":"SELECT '), Buffer.from([0xff, 0xc3]), Buffer.from(' \'"}]}}')]);
  await peer.write(Buffer.concat([Buffer.from(`Content-Length: ${invalid.length}\r\n\r\n`), invalid]));
  await peer.write(frame(requestBody('s3', 'textDocument/diagnostic', { textDocument: { uri } })));
  const afterInvalid = await through('s3');
  const last = afterInvalid[afterInvalid.length - 1];
  check(last?.id === 's3' && (isDeepStrictEqual(last, { ...escaped, id: 's3' }) || last.error?.code === -32602 ||
        Array.isArray(last.result?.items)), 'a body that is not UTF-8 is refused or read, and the server goes on: ' + show(afterInvalid));
  // A string id; an id reused while its request is in flight.
  await notify('textDocument/didChange', { textDocument: { uri, version: 6 }, contentChanges: [{ text: 'SELECT * FROM QSYS2.' }] });
  await send(requestBody('same', 'textDocument/completion', { textDocument: { uri }, position: { line: 0, character: 20 } }));
  await send(requestBody('same', 'textDocument/completion', { textDocument: { uri }, position: { line: 0, character: 20 } }));
  const both = [await peer.message(), await peer.message()];
  check(both.every((m) => m?.id === 'same') && both.some((m) => m.result !== undefined || m.error?.code === -32801),
        'a request that reuses the id of one in flight is refused -32600 or waits its turn: ' + show(both));
  check(both.filter((m) => m.error?.code === -32600).length <= 1, 'only the reusing request can be refused for its id');
  // exit while an answer is pending ends the session at once.
  await send(requestBody('pending', 'textDocument/completion', { textDocument: { uri }, position: { line: 0, character: 20 } }));
  await notify('exit');
  const afterExit = await peer.message();
  check(afterExit === null || (afterExit.id === 'pending' && (await peer.message()) === null),
        'exit ends the session with its answers pending: ' + show(afterExit));
  peer.end();
}

// Headers the server cannot frame end the connection unanswered; a pipe closed
// mid-message ends it quietly. Every time the service serves a new pipe.
const broken = [
  ['Content-Type: text/plain\r\n' + frame(requestBody(1, 'sql/none')), 'another content type'],
  ['Content-Length 5\r\n\r\n{}   ', 'a header line without a colon'],
  ['X-Only: 1\r\n\r\n{}', 'no Content-Length'],
  ['Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}', 'two Content-Length lines'],
  ['Content-Length: +2\r\n\r\n{}', 'a signed length'],
  ['X-Name: Zürich\r\n' + frame('{}'), 'a header byte above 0x7F'],
  ['X: ' + 'a'.repeat(8200) + '\r\n' + frame('{}'), 'a header over 8,192 bytes'],
  ['Content-Length: 40\r\n\r\n{"jsonrpc":', 'a pipe closed inside the body'],
  ['Content-Len', 'a pipe closed inside the header'],
];
for (const [bytes, what] of broken) {
  const peer = await freshPeer();
  await peer.write(frame(requestBody(1, 'initialize', { capabilities: {} })));
  check((await peer.message())?.id === 1, `${what}: the new pipe serves`);
  await peer.write(bytes);
  if (what.startsWith('a pipe closed')) {
    peer.socket.end();
    check((await peer.message()) === null, `${what}: the server closes its side`);
  } else {
    check((await peer.message()) === null, `${what}: the connection ends without an answer`);
  }
  peer.end();
}
{
  // Two clients at once on a new pipe: one is served, the other is not.
  const detached = await other.control('detach');
  check(detached?.result?.ok === true, 'detach answers ok');
  const authorized = await other.authorize('file:///work/peer/framing.sql');
  otherPipe = authorized.pipe;
  const pair = await Promise.all([RawPeer.connect(authorized.path), RawPeer.connect(authorized.path)]);
  const connected = pair.filter((peer) => !peer.error);
  await Promise.all(connected.map((peer) => peer.write(frame(requestBody(1, 'initialize', { capabilities: {} })))));
  const answers = await Promise.all(connected.map((peer) => peer.message()));
  check(answers.filter((a) => a?.id === 1).length === 1 && answers.filter((a) => a === null).length === connected.length - 1,
        'of two clients connecting at once one is served: ' + show(answers));
  // Stopping the listener closes the pipe of the client it serves.
  const served = connected[answers.findIndex((a) => a?.id === 1)];
  check((await other.control('detach'))?.result?.ok === true, 'detach while a client is served answers ok');
  check(served && (await served.message()) === null, 'detach closes the served client\'s pipe');
  connected.forEach((peer) => peer.end());
}
{
  // A client that stops reading while its answers pile up, then leaves: the
  // answers (a long id each) are more than the socket holds, so the server is
  // still writing, or has requests left to answer, when the client goes.
  const peer = await freshPeer();
  await peer.write(frame(requestBody(1, 'initialize', { capabilities: {} })));
  await peer.message();
  peer.socket.pause();
  peer.socket.write(frame(requestBody('f'.repeat(256), 'sql/none')).repeat(6000));
  peer.end();
  const ping = await other.line.ask({ version: 1, type: 'ping', seq: 2 });
  check(ping !== null, 'the service outlives a client that left while its answers were written: ' + show(ping));
}
{
  // A client that disconnects ends its listener by itself.
  const peer = await freshPeer();
  peer.end();
  let renewed = null;
  for (let attempt = 0; attempt < 300 && !renewed; attempt++) {
    const authorized = await other.authorize('file:///work/peer/framing.sql');
    if (authorized.pipe && authorized.pipe !== otherPipe) renewed = authorized;
    else await new Promise((resolve) => setTimeout(resolve, 10));
  }
  check(renewed !== null, 'after its client left, authorize gives a new pipe');
  if (renewed) {
    otherPipe = renewed.pipe;
    const next = await RawPeer.connect(renewed.path);
    await next.write(frame(requestBody(1, 'initialize', { capabilities: {} })));
    check((await next.message())?.id === 1, 'the new pipe serves');
    next.end();
  }
}

{
  // releaseDocument withdraws a document's SQL owner while the editor has it open.
  const uri = 'file:///work/peer/framing.sql';
  const peer = await freshPeer(uri);
  const send = (body) => peer.write(frame(body));
  await send(requestBody(1, 'initialize', { capabilities: { textDocument: { diagnostic: {} } } }));
  await peer.message();
  await send(JSON.stringify({ jsonrpc: '2.0', method: 'initialized', params: {} }));
  await send(JSON.stringify({ jsonrpc: '2.0', method: 'textDocument/didOpen',
    params: { textDocument: { uri, languageId: 'sql', version: 1, text: "SELECT 'x" } } }));
  const diagnose = async (id) => {
    await send(requestBody(id, 'textDocument/diagnostic', { textDocument: { uri } }));
    return peer.message();
  };
  check(Array.isArray((await diagnose('r1'))?.result?.items), 'an authorized document is served');
  check((await other.control('releaseDocument', uri))?.result?.ok === true, 'releaseDocument answers ok');
  const released = await diagnose('r2');
  check(released?.error?.code === -32803 && released.error.message === 'Document has no authorized SQL owner',
        'a released document has no SQL owner: ' + show(released));
  check((await other.authorize(uri)).pipe === otherPipe, 'authorizing it again answers the same pipe');
  check(Array.isArray((await diagnose('r3'))?.result?.items), 'the document is served again');
  // The SQL connection that owns the documents goes: its language-server pipe
  // closes, with a request still waiting for the owner.
  await send(requestBody('waiting', 'textDocument/completion', { textDocument: { uri }, position: { line: 0, character: 7 } }));
  other.line.socket.destroy();
  let last;
  while ((last = await peer.message()) !== null) check(last.id === 'waiting', 'only the waiting request may still be answered: ' + show(last));
  check(true, 'the owner\'s language-server pipe closes when its SQL connection goes');
  peer.end();
}

// The first connection's session was untouched by all of it.
await compareWithFresh(docs[2], fresh, 'the first connection after the other one broke');
const ping = await session.line.ask({ version: 1, type: 'ping', seq: 2 });
check(ping !== null, 'the SQL pipe still answers: ' + show(ping));

let down;
try {
  down = await main.connection.sendRequest(proto.ShutdownRequest.type);
} catch (e) {
  down = `error ${e.code} ${e.message}`;
}
check(down === null, 'shutdown answers null: ' + show(down));
await main.connection.sendNotification(proto.ExitNotification.type);
await main.closed;
check(true, 'the server closes the pipe after exit');
main.connection.dispose();
session.line.socket.destroy();
finish();
