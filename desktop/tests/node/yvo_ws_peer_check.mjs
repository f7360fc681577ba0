// The environment manager's WebSockets with the ws package, a client library
// written apart from the server, as a page or a tool uses it:
//   node yvo_ws_peer_check.mjs <node_modules> <yvo port> <token> <origin>
// It checks: a compression offer (ws makes one) that goes unanswered and
// messages that still flow; a message sent in fragments; ping and pong with
// their data; close codes and reasons both ways of the closing handshake;
// what the server closes with for text that is no UTF-8 and for an MCP
// message over its bound; a client ended in the middle of a message.
// Prints "N passed, M failed" and exits non-zero when a check failed.
import path from "node:path";
import { pathToFileURL } from "node:url";
import { openSocket, tally } from "./ws_checks.mjs";

const [modules, port, token, origin] = process.argv.slice(2);
const { default: WebSocket } = await import(pathToFileURL(path.join(modules, "ws/wrapper.mjs")).href);
const { check, finish } = tally();

const base = `http://127.0.0.1:${port}`;
const auth = { Authorization: `Bearer ${token}` };
const open = (route, options = {}) =>
  openSocket(WebSocket, `ws://127.0.0.1:${port}${route}`, ["quovanta", `quovanta.token.${token}`],
    { headers: { Origin: origin }, ...options });
const page = async (options) => {
  const ws = await open("/ws", options);
  const init = JSON.parse(await ws.next());
  return [ws, init.uuid];
};

// ws offers permessage-deflate; nothing is agreed, and messages still flow.
{
  const [ws] = await page();
  check("no extension agreed", ws.extensions === "", ws.extensions);
  ws.send(JSON.stringify({ id: "z", type: "ping" }));
  const reply = JSON.parse(await ws.next());
  check("a message after the offer", reply.id === "z" && reply.value.message === "pong", JSON.stringify(reply));
  // One message in fragments, a ping between them.
  const text = JSON.stringify({ id: "fragments", type: "ping" });
  const pong = new Promise((res) => ws.once("pong", (data) => res(data.toString())));
  ws.send(text.slice(0, 4), { fin: false });
  ws.ping("between fragments");
  ws.send(text.slice(4, 11), { fin: false });
  ws.send(text.slice(11), { fin: true });
  check("the ping's data back", (await pong) === "between fragments");
  check("a message in fragments", JSON.parse(await ws.next()).id === "fragments");
  // The client's close: its code comes back.
  ws.close(4001, "done here");
  const code = await ws.closed;
  check("the client's close", code === 4001, `${code} ${ws.closeReason}`);
}

// Text that is no UTF-8 (ws sends it as it is given): 1007.
{
  const [ws] = await page();
  ws.send(Buffer.from([0x7b, 0xc3, 0x28, 0x7d]), { binary: false });
  const code = await ws.closed;
  check("text that is no UTF-8", code === 1007, String(code));
}

// The MCP bridge's bound: 1 MiB; one byte more is closed with 1009.
{
  const ws = await open("/mcp", { headers: auth });
  ws.send("x".repeat((1 << 20) + 1));
  const code = await ws.closed;
  check("an MCP message over 1 MiB", code === 1009, String(code));
}

// A page ended in the middle of a message is gone from the server: a
// client call for it finds no connection.
{
  const [ws, uuid] = await page();
  ws.send('{"id":"cut","ty', { fin: false });
  ws.terminate();
  await ws.closed;
  let status = 0;
  for (let i = 0; i < 500 && status !== 404; i++) {
    const r = await fetch(`${base}/api/call`, {
      method: "POST",
      headers: { ...auth, "Content-Type": "application/json" },
      body: JSON.stringify({ conn_id: uuid, message: 1 }),
    });
    status = r.status;
    if (status !== 404) await new Promise((res) => setTimeout(res, 10));
  }
  check("a page ended mid-message", status === 404, String(status));
}

// And the server serves the next page.
{
  const [ws] = await page({ perMessageDeflate: false });
  ws.send(JSON.stringify({ id: "last", type: "ping" }));
  check("a page after them", JSON.parse(await ws.next()).id === "last");
  ws.close();
  await ws.closed;
}

finish();
