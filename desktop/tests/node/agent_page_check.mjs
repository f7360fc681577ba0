// The host web application's agent page, as an independent WebSocket client
// (the ws package) of the environment manager running under the supervisor
// with the AI subsystem behind it:
//   node agent_page_check.mjs <node_modules> <yvo port> <token> <origin> <cookie> <api key>
// It opens /ws, then /agent?uuid=<its connection id> with the host's Origin
// and session cookie, sends init and the API key, waits for the session,
// runs a turn with a command approval (answered "accept") and an elicitation
// (answered "decline"), reads and patches the configuration, switches the
// permission mode, reads the login and logs out, then closes the page.
// Prints "N passed, M failed" and exits non-zero when a check failed.
import path from "node:path";
import { pathToFileURL } from "node:url";
import { openSocket, tally } from "./ws_checks.mjs";

const [modules, port, token, origin, cookie, apiKey] = process.argv.slice(2);
const { default: WebSocket } = await import(pathToFileURL(path.join(modules, "ws/wrapper.mjs")).href);

const { check, finish } = tally();

const open = (route, headers) =>
  openSocket(WebSocket, `ws://127.0.0.1:${port}${route}`, ["quovanta", `quovanta.token.${token}`], { headers }, 30000);

// The next JSON message that `match` accepts (others are kept in `seen`).
const seen = [];
async function until(ws, match, name) {
  for (;;) {
    let text;
    try { text = await ws.next(); } catch (e) { check(name, false, e.message); return null; }
    let m;
    try { m = JSON.parse(text); } catch { m = text; }
    seen.push(m);
    if (match(m)) { check(name, true); return m; }
  }
}
const ofType = (type) => (m) => m && m.type === type;
const ofMethod = (method) => (m) => m && m.method === method;

const page = await open("/ws", { Origin: origin });
const { uuid } = JSON.parse(await page.next());
const agent = await open(`/agent?uuid=${uuid}`, { Origin: origin, Cookie: cookie });
agent.send(JSON.stringify({ type: "init", cookie, env: { OPENAI_BASE_URL: "http://127.0.0.1:9/v1" } }));

const init = await until(agent, ofType("bridge/init"), "bridge/init");
check("history path", init && init.path.endsWith("/.codex/history"), JSON.stringify(init));
await until(agent, (m) => m && m.type === "error" && m.message === "key missing", "key asked for");
agent.send(JSON.stringify({ type: "api-key", key: apiKey }));
await until(agent, ofType("bridge/login/ready"), "login ready");
const ready = await until(agent, ofType("bridge/session-ready"), "session ready");
check("thread", ready && ready.threadId === "thr-e2e", JSON.stringify(ready));
const snapshot = await until(agent, ofType("bridge/permissions/snapshot"), "permissions snapshot");
check("workspace mode", snapshot && snapshot.payload.mode === "workspace", JSON.stringify(snapshot));

// A turn: its notifications stream, a command approval and an elicitation.
agent.send("Please list the files.");
await until(agent, ofMethod("turn/started"), "turn started");
const approval = await until(agent, ofMethod("item/commandExecution/requestApproval"), "command approval");
check("approval scope", approval && approval.params._bridge.scopeKey.startsWith("command_execution:"), JSON.stringify(approval));
agent.send("accept");
const elicitation = await until(agent, ofMethod("mcpServer/elicitation/request"), "elicitation");
check("elicitation choices", elicitation && elicitation.params._bridge.acceptedChoices.includes("decline"));
agent.send("decline");
await until(agent, ofMethod("turn/completed"), "turn completed");
const streamed = seen.filter((m) => m && m.method === "item/agentMessage/delta").length;
check("streamed notifications", streamed === 20, String(streamed));

// The configuration, the permission mode, the login.
agent.send(JSON.stringify({ type: "bridge/config/get" }));
const config = await until(agent, ofType("bridge/config/snapshot"), "config read");
check("two MCP servers", config && Object.keys(config.payload.mcp_servers).sort().join() === "dravenhol,quovanta_mcp",
  JSON.stringify(config && config.payload.mcp_servers));
agent.send(JSON.stringify({ type: "bridge/config/update", payload: { model: "e2e-model" } }));
const patched = await until(agent, ofType("bridge/config/snapshot"), "config patched");
check("patched model", patched && patched.payload.model === "e2e-model");
agent.send(JSON.stringify({ type: "bridge/permissions/update", payload: { mode: "full-access" } }));
const mode = await until(agent, ofType("bridge/permissions/snapshot"), "mode switched");
check("full access", mode && mode.payload.mode === "full-access", JSON.stringify(mode));
agent.send(JSON.stringify({ type: "bridge/openai-api-key/get" }));
const key = await until(agent, ofType("bridge/openai-api-key/snapshot"), "key read");
check("key masked", key && key.payload.present === true && !JSON.stringify(key).includes(apiKey), JSON.stringify(key));
agent.send(JSON.stringify({ type: "bridge/login/get" }));
const login = await until(agent, ofType("bridge/login/snapshot"), "login read");
check("api key login", login && login.payload.provider === "apiKey" && login.payload.loggedIn === true, JSON.stringify(login));
agent.send(JSON.stringify({ type: "bridge/login/logout" }));
const out = await until(agent, ofType("bridge/login/snapshot"), "logged out");
check("logged out", out && out.payload.loggedIn === false);
check("no key in any message", !seen.some((m) => JSON.stringify(m).includes(apiKey)));

// Closing the page ends the session.
agent.close();
check("closed", (await agent.closed) !== undefined);
page.close();
finish();
