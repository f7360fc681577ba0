// A page of the host's web application, as an independent WebSocket client
// (the ws package) of the environment manager running under the supervisor:
//   node yvo_page_check.mjs <node_modules> <yvo port> <token> <origin> <host base> <host file> <cookie>
// It checks, in order: the handshake with the token offered as a
// subprotocol, requests side by side, an edit of a host file whose saved copy
// is uploaded, a client call reaching the page, an MCP bridge request
// answered by the page, the agent relay to the AI subsystem and back, and a
// ready waiter notified. Prints "N passed, M failed" and exits non-zero when
// a check failed.
import path from "node:path";
import { pathToFileURL } from "node:url";
import { openSocket, tally } from "./ws_checks.mjs";

const [modules, port, token, origin, hostBase, hostFile, cookie] = process.argv.slice(2);
const { default: WebSocket } = await import(pathToFileURL(path.join(modules, "ws/wrapper.mjs")).href);

const { check, finish } = tally();

const base = `http://127.0.0.1:${port}`;
const open = (route, protocols = ["quovanta", `quovanta.token.${token}`], headers = { Origin: origin }) =>
  openSocket(WebSocket, `ws://127.0.0.1:${port}${route}`, protocols, { headers });

// The handshake: the token as a subprotocol, "quovanta" echoed.
const page = await open("/ws");
check("subprotocol", page.protocol === "quovanta", page.protocol);
const init = JSON.parse(await page.next());
check("init", init.type === "init" && /^[0-9a-f-]{36}$/.test(init.uuid), JSON.stringify(init));
const uuid = init.uuid;

// A foreign page and a page without the token are refused (both tried at
// once, each outcome taken as it settles: a refusal not yet awaited would
// count as an unhandled rejection).
const refusals = [
  ["foreign origin", open("/ws", ["quovanta", `quovanta.token.${token}`], { Origin: "http://evil.example" })],
  ["no token", open("/ws", ["quovanta"])],
];
const settled = await Promise.allSettled(refusals.map(([, promise]) => promise));
settled.forEach((outcome, i) => {
  const name = refusals[i][0];
  if (outcome.status === "fulfilled") check(name, false, "accepted");
  else check(name, /status (401|403)/.test(outcome.reason.message), outcome.reason.message);
});

// Requests side by side: the slow one answers last, each with its id.
page.send(JSON.stringify({ id: "slow", type: "cmd", payload: { cmd: "sleep 0.5", wait: true } }));
page.send(JSON.stringify({ id: "fast", type: "ping" }));
const first = JSON.parse(await page.next());
const second = JSON.parse(await page.next());
check("order", first.id === "fast" && second.id === "slow", `${first.id} ${second.id}`);
check("pong", first.value.conn_id === uuid && first.value.message === "pong");

// An edit: the opener saves the copy like an editor, the copy is uploaded.
page.send(JSON.stringify({ id: "edit", type: "file", payload: { file: hostFile, host: hostBase, cookie, edit: true } }));
const edited = JSON.parse(await page.next(20000));
check("edit uploaded", edited.id === "edit" && edited.value.success === true && /saved/.test(edited.value.message), JSON.stringify(edited));

// A client call reaches the page.
const call = await fetch(`${base}/api/call`, {
  method: "POST",
  headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
  body: JSON.stringify({ conn_id: uuid, message: { b: 1, a: "x" } }),
});
check("call accepted", call.status === 200, String(call.status));
check("call delivered", (await page.next()) === '{"id":null,"value":{"a":"x","b":1}}');

// The MCP bridge: a request forwarded to the page, answered by it.
const bridge = await open(`/mcp?id=${uuid}`, [], { Authorization: `Bearer ${token}` });
bridge.send(JSON.stringify({ type: "client/request", client_uuid: uuid, payload: { action: "get_tabs" } }));
const forwarded = JSON.parse(await page.next());
check("forwarded", forwarded.type === "client/request" && forwarded.payload.action === "get_tabs", JSON.stringify(forwarded));
page.send(JSON.stringify({ type: "client/response", request_id: forwarded.request_id, payload: { tabs: ["a"] } }));
const answer = JSON.parse(await bridge.next());
check("bridge answer", answer.request_id === forwarded.request_id && answer.payload.tabs[0] === "a", JSON.stringify(answer));
bridge.close();

// The agent relay: to the AI subsystem (an echo) and back.
const agent = await open(`/agent?uuid=${uuid}`);
agent.send("hello agent");
check("relay", (await agent.next()) === "hello agent");
agent.send(Buffer.from([1, 2, 255]));
const back = await agent.next();
check("relay binary", Buffer.isBuffer(back) && back.equals(Buffer.from([1, 2, 255])));
agent.close();

// A ready waiter notified over HTTP.
const ready = await open("/ready");
await new Promise((r) => setTimeout(r, 100));
const notified = await (await fetch(`${base}/api/ready`, { headers: { Authorization: `Bearer ${token}` } })).text();
check("ready notified", /"success":true/.test(notified), notified);
check("on_ready", (await ready.next()) === "on_ready");

page.close();
finish();
