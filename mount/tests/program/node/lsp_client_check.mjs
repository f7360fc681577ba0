// The SQL language server driven by an independent client: the VS Code
// project's published JSON-RPC connection, protocol types and guards, and its
// text-document module as the shadow of the document the server holds.
// Arguments: node_modules folder, socket path, document URI.
// Prints "<n> passed, <m> failed" and ends with status 0 only when all passed.
import { createRequire } from 'node:module';
import net from 'node:net';
import { check, editorCapabilities as capabilities, finish } from './lsp_check_common.mjs';

const [modules, socketPath, uri] = process.argv.slice(2);
const require = createRequire(modules + '/');
const proto = require('vscode-languageserver-protocol/node');
const { TextDocument } = require('vscode-languageserver-textdocument');

async function expectError(promise, code, what) {
  try {
    const r = await promise;
    check(false, `${what}: answered ${JSON.stringify(r)} instead of error ${code}`);
  } catch (e) {
    check(e instanceof proto.ResponseError && e.code === code, `${what}: error ${e.code} ${e.message}, expected ${code}`);
  }
}

// A small deterministic generator, so a failure can be replayed.
let seed = 20261218;
function random(n) {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed % n;
}

const socket = net.createConnection(socketPath);
await new Promise((resolve, reject) => {
  socket.once('connect', resolve);
  socket.once('error', reject);
});
const connection = proto.createProtocolConnection(new proto.StreamMessageReader(socket), new proto.StreamMessageWriter(socket));
connection.listen();
const closed = new Promise((resolve) => socket.once('close', resolve));

const position = { textDocument: { uri }, position: { line: 0, character: 0 } };
await expectError(connection.sendRequest(proto.HoverRequest.type, position), -32002, 'a request before initialize');

const init = await connection.sendRequest(proto.InitializeRequest.type, {
  processId: process.pid, rootUri: null, capabilities, clientInfo: { name: 'lsp_client_check' },
});
check(init && typeof init.capabilities === 'object', 'initialize answers capabilities');
const caps = init.capabilities ?? {};
await connection.sendNotification(proto.InitializedNotification.type, {});

let version = 1;
const text = "SELECT * FROM QSYS2.SYSTABLES WHERE TABLE_SCHEMA = 'DRVLIB';\r\nSELECT 1 FROM SYSIBM.SYSDUMMY1;\n";
let shadow = TextDocument.create(uri, 'sql', version, text);
await connection.sendNotification(proto.DidOpenTextDocumentNotification.type, {
  textDocument: { uri, languageId: 'sql', version, text },
});

async function pullDiagnostics(when) {
  if (!caps.diagnosticProvider) return;
  try {
    const report = await connection.sendRequest(proto.DocumentDiagnosticRequest.type, { textDocument: { uri } });
    check(report && report.kind === 'full' && report.items.every((d) => proto.Diagnostic.is(d)), `pull diagnostics ${when}`);
  } catch (e) {
    check(false, `pull diagnostics ${when}: error ${e.code} ${e.message}`);
  }
}
await pullDiagnostics('after didOpen');

// Random valid incremental edits in UTF-16 positions, astral characters and
// every line end included, applied to the shadow the same way.
const pieces = ['a', ' ', 'x1', '𝄞', 'é', '\n', '\r\n', '\r', ';', "'", 'SELECT ', ''];
for (let i = 0; i < 60; i++) {
  const content = shadow.getText();
  let start = random(content.length + 1);
  let end = Math.min(content.length, start + random(4));
  // Never split a surrogate pair or a CR LF.
  const inside = (k) => k > 0 && k < content.length &&
    ((content.charCodeAt(k) >= 0xdc00 && content.charCodeAt(k) <= 0xdfff) || (content[k - 1] === '\r' && content[k] === '\n'));
  while (inside(start)) start--;
  while (end < start || inside(end)) end++;
  const change = { range: { start: shadow.positionAt(start), end: shadow.positionAt(end) }, text: pieces[random(pieces.length)] };
  version++;
  shadow = TextDocument.update(shadow, [change], version);
  await connection.sendNotification(proto.DidChangeTextDocumentNotification.type, {
    textDocument: { uri, version }, contentChanges: [change],
  });
}

// Completion through the document's editor session.
const last = shadow.positionAt(shadow.getText().length);
try {
  const completion = await connection.sendRequest(proto.CompletionRequest.type, { textDocument: { uri }, position: last });
  const items = completion === null ? [] : Array.isArray(completion) ? completion : completion.items;
  check(Array.isArray(items) && (Array.isArray(completion) || completion === null || typeof completion.isIncomplete === 'boolean'),
        'completion answers a list: ' + JSON.stringify(completion).slice(0, 200));
  check(items.every((item) => typeof item.label === 'string' && (item.textEdit === undefined || proto.TextEdit.is(item.textEdit) ||
        proto.InsertReplaceEdit.is(item.textEdit))), 'every completion item has a label and a valid edit');
} catch (e) {
  check(e instanceof proto.ResponseError && [-32803, -32801, -32800].includes(e.code), `completion refused with ${e.code} ${e.message}`);
}

await pullDiagnostics('after the edits and a completion');

// Formatting of the edited document equals formatting of its text opened fresh.
if (caps.documentFormattingProvider) {
  const options = { tabSize: 2, insertSpaces: true, trimTrailingWhitespace: true };
  const edits = await connection.sendRequest(proto.DocumentFormattingRequest.type, { textDocument: { uri }, options });
  const formatted = TextDocument.applyEdits(shadow, edits ?? []);
  const fresh = uri + '.fresh.sql';
  await connection.sendNotification(proto.DidOpenTextDocumentNotification.type, {
    textDocument: { uri: fresh, languageId: 'sql', version: 1, text: shadow.getText() },
  });
  const freshEdits = await connection.sendRequest(proto.DocumentFormattingRequest.type, { textDocument: { uri: fresh }, options });
  const freshDoc = TextDocument.create(fresh, 'sql', 1, shadow.getText());
  check(formatted === TextDocument.applyEdits(freshDoc, freshEdits ?? []), 'formatting the edited document = formatting its text opened fresh');
} else {
  console.log('note: the server announces no document formatting; the shadow comparison is not made');
}

// A script of 5,000 lines, past one tokenized range (8192 tokens): completion,
// hover and formatting in its middle are answered like those of a short one.
{
  const statement = 'SELECT o.ORDER_ID, o.CUSTOMER_ID,\n  UPPER(c.NAME)\n' +
    'FROM SALES.ORDERS o JOIN SALES.CUSTOMERS c ON c.ID = o.CUSTOMER_ID\n' +
    "WHERE o.STATUS = 'OPEN' AND o.TOTAL > 100;\n";
  const big = statement.repeat(1250);
  version++;
  await connection.sendNotification(proto.DidChangeTextDocumentNotification.type, {
    textDocument: { uri, version }, contentChanges: [{ text: big }],
  });
  const bigDoc = TextDocument.create(uri, 'sql', version, big);
  const middle = 700 * 4 + 2;  // "FROM SALES.ORDERS o JOIN ..." of the 701st statement
  try {
    const completion = await connection.sendRequest(proto.CompletionRequest.type,
      { textDocument: { uri }, position: { line: middle, character: 5 } });
    check(completion === null || Array.isArray(completion) || Array.isArray(completion.items),
      'completion in the middle of 5,000 lines: ' + JSON.stringify(completion).slice(0, 200));
  } catch (e) {
    check(false, `completion in the middle of 5,000 lines: error ${e.code} ${e.message}`);
  }
  try {
    const hover = await connection.sendRequest(proto.HoverRequest.type,
      { textDocument: { uri }, position: { line: middle, character: 22 } });
    check(hover && JSON.stringify(hover.contents).includes('JOIN'), 'hover over JOIN in the middle: ' + JSON.stringify(hover).slice(0, 200));
  } catch (e) {
    check(false, `hover in the middle of 5,000 lines: error ${e.code} ${e.message}`);
  }
  try {
    const edits = await connection.sendRequest(proto.DocumentFormattingRequest.type,
      { textDocument: { uri }, options: { tabSize: 2, insertSpaces: true } });
    const formatted = TextDocument.applyEdits(bigDoc, edits ?? []);
    const statements = (text) => text.split(';').length;
    const words = (text) => text.split(/\s+/).filter((w) => w).join(' ');
    check(Array.isArray(edits) && edits.length > 0 && formatted !== big && statements(formatted) === statements(big) &&
      words(formatted).replaceAll(' ', '') === words(big).replaceAll(' ', ''),
      `formatting 5,000 lines: ${edits?.length} edits, the statements and their words kept`);
  } catch (e) {
    check(false, `formatting 5,000 lines: error ${e.code} ${e.message}`);
  }
}

await expectError(connection.sendRequest('sql/noSuchMethod', {}), -32601, 'an unknown method');
let down;
try {
  down = await connection.sendRequest(proto.ShutdownRequest.type);
} catch (e) {
  down = `error ${e.code} ${e.message}`;
}
check(down === null, 'shutdown answers null: ' + JSON.stringify(down));
await expectError(connection.sendRequest(proto.HoverRequest.type, { textDocument: { uri }, position: last }), -32600, 'a request after shutdown');
await connection.sendNotification(proto.ExitNotification.type);
await Promise.race([closed, new Promise((resolve) => setTimeout(resolve, 30000))]);
check(socket.destroyed || socket.readyState === 'closed', 'the server closes the pipe after exit');
connection.dispose();
socket.destroy();
finish();
