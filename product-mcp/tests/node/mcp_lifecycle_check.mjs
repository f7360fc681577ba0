// Both MCP servers met by a raw peer, byte for byte, the way agents' hosts
// and hand-written clients speak to them: initialize and the protocol
// versions, requests before initialize, ping, unknown methods, malformed
// JSON, a batch, notifications, ids of every JSON type, a line over the
// bound, cancellation of a call in flight, several requests in flight, and
// standard input closed with a call outstanding. Standard output must carry
// nothing but JSON-RPC replies.
//   node mcp_lifecycle_check.mjs <quovanta_mcp> <dravenhol_mcp> <workspace> <silent bridge port> <web base url>
// Prints "N passed, M failed" and exits non-zero when a check failed.
import { existsSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import path from "node:path";
import { RawPeer, makeTally } from "./raw_peer.mjs";

const [quovanta, dravenhol, workspace, silentBridgePort, webBase] = process.argv.slice(2);
const { check, finish } = makeTally();
const kUuid = "5f0c6a52-8a1e-4c1b-9e4e-2d7f3b9a1c10";
const kMaxLine = 8 << 20;
writeFileSync(path.join(workspace, "lifecycle.txt"), "alpha\nbeta\n");

const servers = [
  {
    label: "quovanta", command: quovanta, name: "quovanta-mcp", tools: 18,
    env: { PATH: process.env.PATH ?? "", QUOVANTA_SERVER: webBase, QUOVANTA_COOKIE: "session=x" },
    call: { name: "read_file", arguments: { path: "lifecycle.txt" } },
    answer: "Workspace file: lifecycle.txt\n\n     1 alpha\n     2 beta",
  },
  {
    label: "dravenhol", command: dravenhol, name: "dravenhol-mcp", tools: 4,
    env: { PATH: process.env.PATH ?? "", DRAVENHOL_API_URL: `${webBase}/api/source` },
    call: { name: "get_source_info", arguments: { nodeName: "ORD100R" } },
    answer: "loadSource:ORD100R",
  },
];

// The reply to `id` must be the next frame; the raw text carries the id as sent.
async function expectReply(peer, label, id, rawId = JSON.stringify(id)) {
  const f = await peer.next();
  check(`${label}: a reply comes`, f !== null, peer.lastErrorLine());
  if (!f) return null;
  check(`${label}: the reply's id is ${rawId}`, f.value.id === id && f.text.startsWith(`{"jsonrpc":"2.0","id":${rawId},`),
        f.text.slice(0, 200));
  return f.value;
}

// A message that must get no reply: the ping sent after it is answered first.
async function expectSilence(peer, label, sentinel) {
  peer.send({ jsonrpc: "2.0", id: sentinel, method: "ping" });
  const f = await peer.next();
  check(`${label}: no reply`, f !== null && f.value.id === sentinel, f ? f.text.slice(0, 200) : peer.lastErrorLine());
}

async function expectError(peer, label, id, code, text) {
  const v = await expectReply(peer, label, id);
  if (!v) return;
  check(`${label}: error ${code}`, v.error?.code === code && String(v.error?.message).includes(text), JSON.stringify(v));
}

async function lifecycle(s) {
  const L = (what) => `${s.label} ${what}`;
  const peer = new RawPeer(s.command, { cwd: workspace, env: s.env });

  // No state between messages: tools/list, ping and a call before initialize
  // and before notifications/initialized.
  peer.send({ jsonrpc: "2.0", id: 1, method: "tools/list" });
  let v = await expectReply(peer, L("tools/list before initialize"), 1);
  check(L("tools/list before initialize lists the tools"), v?.result?.tools?.length === s.tools, JSON.stringify(v)?.slice(0, 200));
  peer.send({ jsonrpc: "2.0", id: "p0", method: "ping" });
  v = await expectReply(peer, L("ping before initialize"), "p0");
  check(L("ping answers {}"), JSON.stringify(v?.result) === "{}", JSON.stringify(v));

  // initialize: a version the server speaks is answered with itself, one it
  // does not speak (or none) with the newest it speaks.
  for (const [id, requested, expected] of [
    [2, "2025-06-18", "2025-06-18"], [3, "2024-11-05", "2024-11-05"], [4, "2025-11-25", "2025-11-25"],
    [5, "1999-01-01", "2025-11-25"], [6, "", "2025-11-25"], [7, undefined, "2025-11-25"],
  ]) {
    const params = requested === undefined ? undefined
      : { protocolVersion: requested, capabilities: {}, clientInfo: { name: "raw", version: "1" } };
    peer.send({ jsonrpc: "2.0", id, method: "initialize", ...(params ? { params } : {}) });
    v = await expectReply(peer, L(`initialize ${requested}`), id);
    check(L(`initialize ${requested} answers ${expected}`), v?.result?.protocolVersion === expected &&
          v.result.serverInfo?.name === s.name && v.result.capabilities?.tools?.listChanged === false, JSON.stringify(v));
  }
  peer.send({ jsonrpc: "2.0", id: 8, method: "tools/call", params: s.call });
  v = await expectReply(peer, L("tools/call before notifications/initialized"), 8);
  check(L("the call answers"), v?.result?.isError === false && v.result.content?.[0]?.text === s.answer, JSON.stringify(v));
  peer.send({ jsonrpc: "2.0", method: "notifications/initialized" });
  await expectSilence(peer, L("notifications/initialized"), 9);

  // Unknown methods: an error for a request, nothing for a notification.
  await (peer.send({ jsonrpc: "2.0", id: 10, method: "Ping" }), expectError(peer, L("method Ping"), 10, -32601, "method not found: Ping"));
  await (peer.send({ jsonrpc: "2.0", id: 11, method: "resources/list" }),
         expectError(peer, L("method resources/list"), 11, -32601, "method not found: resources/list"));
  peer.send({ jsonrpc: "2.0", method: "notifications/roots/list_changed" });
  await expectSilence(peer, L("an unknown notification"), 12);
  // A request without an id, or with a null one, is a notification.
  peer.send({ jsonrpc: "2.0", method: "ping" });
  await expectSilence(peer, L("ping without id"), 13);
  peer.send({ jsonrpc: "2.0", id: null, method: "tools/list" });
  await expectSilence(peer, L("tools/list with a null id"), 14);
  peer.send({ jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: 999, reason: "no such request" } });
  await expectSilence(peer, L("a cancellation of no request"), 15);

  // Ids of every JSON type: strings and integers come back as sent, the
  // rest are no request ids.
  for (const raw of ['"a-1"', '""', '"\\u00e9\\"x"', "0", "-5", "9007199254740993", "9223372036854775807", "-9223372036854775808"]) {
    peer.write(`{"jsonrpc":"2.0","id":${raw},"method":"ping"}\n`);
    const f = await peer.next();
    check(L(`id ${raw} is echoed as sent`), f !== null && f.text === `{"jsonrpc":"2.0","id":${raw === '"\\u00e9\\"x"' ? '"é\\"x"' : raw},"result":{}}`,
          f?.text ?? peer.lastErrorLine());
  }
  for (const raw of ["1.5", "1e3", "true", "[]", "{}", "18446744073709551615", "9223372036854775808"]) {
    peer.write(`{"jsonrpc":"2.0","id":${raw},"method":"ping"}\n`);
    const f = await peer.next();
    check(L(`id ${raw} is refused with id null`), f !== null && f.value.id === null && f.value.error?.code === -32600 &&
          f.value.error.message.includes("RequestId"), f?.text ?? peer.lastErrorLine());
  }

  // Malformed JSON is a parse error, a batch (or any array that is no
  // positional request) one invalid-request error, not an array of replies;
  // each with id null, and the server goes on.
  for (const [what, line, code] of [
    ["malformed JSON", '{"jsonrpc":"2.0","id":20,"method":', -32700],
    ["JSON with trailing text", '{"jsonrpc":"2.0","id":21,"method":"ping"} trailing', -32700],
    ["a batch", '[{"jsonrpc":"2.0","id":22,"method":"ping"},{"jsonrpc":"2.0","id":23,"method":"ping"}]', -32600],
    ["an empty batch", "[]", -32600],
  ]) {
    peer.write(line + "\n");
    v = await expectReply(peer, L(what), null);
    check(L(`${what} is answered with error ${code}`), v?.error?.code === code, JSON.stringify(v));
  }
  peer.write('{"jsonrpc":"2.0","id":24}\n');
  await expectError(peer, L("a request without method"), null, -32600, "missing field `method`");
  peer.write('{"jsonrpc":"2.0","id":25,"method":"tools/call"}\n');
  await expectError(peer, L("tools/call without params"), 25, -32602, "invalid tool call params: ");
  peer.write('{"jsonrpc":"2.0","id":26,"method":"tools/call","params":{"name":"nope"}}\n');
  await expectError(peer, L("tools/call of an unknown tool"), 26, -32602, "unknown tool: nope");

  // Blank lines and the other framing, each reply in the framing of its request.
  peer.write("\n   \r\n\t\n");
  peer.sendFramed({ jsonrpc: "2.0", id: 30, method: "ping" });
  let f = await peer.next();
  check(L("a framed request is answered framed"), f?.framing === "content-length" && f.value.id === 30, f?.text);
  const padded = '{"jsonrpc":"2.0","id":31,"method":"ping"}  ';
  peer.write(`content-length: ${padded.length}\r\nContent-Type: application/json\r\n\r\n${padded}`);
  f = await peer.next();
  check(L("header names in any case, other headers ignored"), f?.framing === "content-length" && f.value.id === 31, f?.text);
  peer.send({ jsonrpc: "2.0", id: 32, method: "ping" });
  f = await peer.next();
  check(L("then a line is answered as a line"), f?.framing === "line" && f.value.id === 32, f?.text);

  // Several requests in flight at once: each answered, in order, by its id.
  const burst = [
    { jsonrpc: "2.0", id: 40, method: "tools/call", params: s.call },
    { jsonrpc: "2.0", id: "41", method: "ping" },
    { jsonrpc: "2.0", method: "notifications/progress", params: { progressToken: 1, progress: 1 } },
    { jsonrpc: "2.0", id: 42, method: "tools/list" },
    { jsonrpc: "2.0", id: 43, method: "tools/call", params: s.call },
  ];
  peer.write(burst.map((m) => JSON.stringify(m) + "\n").join(""));
  const got = [];
  for (let i = 0; i < 4; i++) got.push((await peer.next())?.value);
  check(L("a burst is answered by id, in order"), JSON.stringify(got.map((r) => r?.id)) === '[40,"41",42,43]',
        JSON.stringify(got.map((r) => r?.id)));
  check(L("each reply of the burst answers its own request"),
        got[0]?.result?.content?.[0]?.text === s.answer && JSON.stringify(got[1]?.result) === "{}" &&
        got[2]?.result?.tools?.length === s.tools && got[3]?.result?.content?.[0]?.text === s.answer, JSON.stringify(got).slice(0, 300));

  const exit = await peer.endAndWait();
  check(L("ends with status 0 when standard input ends"), exit?.code === 0, JSON.stringify(exit) + peer.lastErrorLine());
  check(L("nothing but JSON-RPC replies on standard output"), peer.garbage.length === 0 && peer.out.length === 0,
        JSON.stringify(peer.garbage).slice(0, 300));
  check(L("no reply left over"), peer.frames.length === 0, JSON.stringify(peer.frames.map((x) => x.text)).slice(0, 300));
}

// A line over the bound ends the server before anything of it is answered;
// one just under it is answered.
async function lineBound(s) {
  const L = (what) => `${s.label} ${what}`;
  const peer = new RawPeer(s.command, { cwd: workspace, env: s.env });
  const head = '{"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"';
  const tail = '"}}';
  peer.write(head + "x".repeat(kMaxLine - head.length - tail.length - 1) + tail + "\n");
  const f = await peer.next();
  check(L("a line of the bound is answered"), f?.value?.id === 1, f?.text ?? peer.lastErrorLine());
  peer.write(head + "x".repeat(kMaxLine) + tail + "\n");
  const exit = await peer.waitExit();
  check(L("a line over the bound ends the server with status 1"), exit?.code === 1, JSON.stringify(exit));
  check(L("a line over the bound is named on standard error"),
        peer.lastErrorLine() === `Error: invalid data: MCP message line exceeds the limit of ${kMaxLine} bytes`, peer.lastErrorLine());
  check(L("a line over the bound writes nothing to standard output"), peer.frames.length === 0 && peer.garbage.length === 0 &&
        peer.out.length === 0, JSON.stringify(peer.garbage).slice(0, 200));
  // A declared body over the bound ends the server the same way, refused
  // before it is read.
  {
    const p = new RawPeer(s.command, { cwd: workspace, env: s.env });
    p.write(Buffer.from(`Content-Length: ${kMaxLine + 1}\r\n\r\n{}`));
    const exit = await p.waitExit();
    check(L("a body over the bound ends the server with status 1, named on standard error, nothing on standard output"),
          exit?.code === 1 && p.lastErrorLine() === `Error: invalid data: Content-Length ${kMaxLine + 1} exceeds the limit of ${kMaxLine} bytes` &&
          p.out.length === 0 && p.frames.length === 0, JSON.stringify(exit) + p.lastErrorLine());
  }
  // A line that is no JSON text (not UTF-8, NUL bytes, no header either) is
  // answered with a parse error, and the next line is a message again.
  for (const [what, bytes, error] of [
    ["a line that is not UTF-8", Buffer.concat([Buffer.from('{"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":"'),
                                                Buffer.from([0xff]), Buffer.from('"}}\n')]),
     "invalid JSON payload: stream did not contain valid UTF-8"],
    ["a line of NUL bytes", Buffer.concat([Buffer.alloc(64), Buffer.from("\n")]),
     "invalid JSON payload: the line is neither JSON nor a message header"],
  ]) {
    const p = new RawPeer(s.command, { cwd: workspace, env: s.env });
    p.write(bytes);
    p.send({ jsonrpc: "2.0", id: 2, method: "ping" });
    const refused = await p.next();
    const next = await p.next();
    check(L(`${what} is answered with a parse error and the next line is served`),
          refused?.value?.id === null && refused.value.error?.code === -32700 && refused.value.error.message === error &&
          next?.value?.id === 2 && JSON.stringify(next.value.result) === "{}", (refused?.text ?? "") + (next?.text ?? "") + p.lastErrorLine());
    const exit = await p.endAndWait();
    check(L(`${what}: ends with status 0 when standard input ends`), exit?.code === 0, JSON.stringify(exit));
  }
}

// A web server that takes connections and never answers.
const silentWeb = createServer((socket) => { socket.on("error", () => {}); });
await new Promise((resolve) => silentWeb.listen(0, "127.0.0.1", resolve));
const silentWebBase = `http://127.0.0.1:${silentWeb.address().port}`;

// Calls that wait on a silent peer (quovanta_mcp's client tool on the silent
// bridge, a host tool and dravenhol_mcp's tools on the silent web server):
// only the client's cancellation can end them.
async function cancellation(s, wait, env, queued = s.call, notDone = () => true) {
  const L = (what) => `${s.label} ${what}`;
  const peer = new RawPeer(s.command, { cwd: workspace, env });
  peer.send({ jsonrpc: "2.0", id: 5, method: "tools/call", params: wait });
  peer.send({ jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: 5, reason: "the user stopped it" } });
  peer.send({ jsonrpc: "2.0", id: 6, method: "ping" });
  let f = await peer.next();
  check(L(`${wait.name}: a cancelled call gets no reply, the next request is answered`), f?.value?.id === 6,
        f?.text ?? peer.lastErrorLine());
  // Cancellations of a request waiting behind the running one: it is not run.
  peer.send({ jsonrpc: "2.0", id: 7, method: "tools/call", params: wait });
  peer.send({ jsonrpc: "2.0", id: 8, method: "tools/call", params: queued });
  peer.send({ jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: 8 } });
  peer.send({ jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: 7 } });
  peer.send({ jsonrpc: "2.0", id: 9, method: "ping" });
  f = await peer.next();
  check(L(`${wait.name}: requests cancelled while queued get no reply`), f?.value?.id === 9, f?.text ?? peer.lastErrorLine());
  check(L(`${wait.name}: a request cancelled while queued is not run`), notDone());
  const exit = await peer.endAndWait();
  check(L(`${wait.name}: cancelled calls leave nothing on standard output`), exit?.code === 0 && peer.frames.length === 0 &&
        peer.garbage.length === 0, JSON.stringify(exit) + JSON.stringify(peer.frames.map((x) => x.text)).slice(0, 300));
}

// Standard input closed while a call waits: the call ends by its own budget
// (the client tool's reply time-out, injected short here), is answered, and
// the server ends.
async function inputClosedWithCallOutstanding() {
  const env = { ...servers[0].env, CLIENT_UUID: kUuid, QUOVANTA_CLIENT_BRIDGE_PORT: silentBridgePort,
                QUOVANTA_CLIENT_REPLY_TIMEOUT_MS: "200" };
  const peer = new RawPeer(quovanta, { cwd: workspace, env });
  peer.send({ jsonrpc: "2.0", id: 10, method: "tools/call", params: { name: "client", arguments: { action: "get_tabs" } } });
  const exit = await peer.endAndWait();
  check("quovanta ends when standard input closes with a call outstanding", exit?.code === 0, JSON.stringify(exit) + peer.lastErrorLine());
  const f = peer.frames.shift();
  check("quovanta the outstanding call is answered before the end", f?.value?.id === 10 && f.value.result?.isError === true &&
        f.value.result.content[0].text.startsWith("timed out waiting for websocket response"), f?.text);
  check("quovanta nothing else on standard output", peer.frames.length === 0 && peer.garbage.length === 0);
}

for (const s of servers) {
  await lifecycle(s);
  await lineBound(s);
}
const [q, d] = servers;
await cancellation(q, { name: "client", arguments: { action: "get_tabs" } },
                   { ...q.env, CLIENT_UUID: kUuid, QUOVANTA_CLIENT_BRIDGE_PORT: silentBridgePort,
                     QUOVANTA_CLIENT_REPLY_TIMEOUT_MS: "3600000" },
                   { name: "write_file", arguments: { path: "cancelled.txt", content: "x" } },
                   () => !existsSync(path.join(workspace, "cancelled.txt")));
await cancellation(q, { name: "menu_tree_read", arguments: { node: "root" } }, { ...q.env, QUOVANTA_SERVER: silentWebBase });
await cancellation(d, { name: "get_callers", arguments: { programName: "ORD100R" } },
                   { ...d.env, DRAVENHOL_API_URL: `${silentWebBase}/api/source` });
await inputClosedWithCallOutstanding();
silentWeb.close();
finish();
