// An independent MCP client (the MCP project's published JavaScript SDK)
// works on a mounted host through the connector and plovern, as an agent
// would: lists the mounts, connects in both commitment modes, runs SQL,
// browses the catalogue page by page, reads a table by its key, commits and
// rolls back, cancels a slow statement by the operation id that
// list_connections shows (host-sim holds the statement until then), runs a CL
// command, disconnects, and leaves one connection open for the broker's
// drain, whose end it then sees.
//   node through_a_mount_check.mjs <node_modules> <connector> <runtime dir> <host-sim control port>
// Prints "drain <connection id>" when it waits for the drain, then
// "N passed, M failed"; exits non-zero when a check failed.
import net from "node:net";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [modules, connector, runtimeDir, controlPort] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(path.join(modules, p)).href);
const { Client } = await load("@modelcontextprotocol/sdk/dist/esm/client/index.js");
const { StdioClientTransport } = await load("@modelcontextprotocol/sdk/dist/esm/client/stdio.js");

let passed = 0, failed = 0;
function check(name, ok, detail = "") {
  if (ok) passed++;
  else { failed++; console.log(`FAIL ${name} ${typeof detail === "string" ? detail : JSON.stringify(detail)}`); }
}

// One control request to host-sim, answered by one line.
function control(request) {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection(Number(controlPort), "127.0.0.1");
    let text = "";
    socket.on("data", (d) => {
      text += d;
      if (text.includes("\n")) { socket.end(); resolve(JSON.parse(text.slice(0, text.indexOf("\n")))); }
    });
    socket.on("error", reject);
    socket.write(JSON.stringify(request) + "\n");
  });
}

const transport = new StdioClientTransport({
  command: connector, args: ["--runtime-dir", runtimeDir],
  env: { PATH: process.env.PATH ?? "", XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR ?? "" }, stderr: "inherit",
});
const client = new Client({ name: "agent-check", version: "1.0.0" });
const closed = new Promise((resolve) => { client.onclose = resolve; });
await client.connect(transport);

async function tool(name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  return { ok: result.isError !== true, value: result.structuredContent, text: result.content?.[0]?.text };
}
const rows = (r) => r.value?.report?.results?.[0]?.rows;

// The mounts and what they allow.
const { value: listed } = await tool("list_mounts");
const mount = listed?.mounts?.find((m) => m.zizirUr === "0000BEEF");
check("list_mounts finds the drive", mount !== undefined, listed);
check("the drive allows SQL and commands through MCP", mount?.mcp?.allowed === true && mount?.commands?.allowed === true,
      mount);
const zizirUr = mount?.zizirUr;

// A normal connection: statements commit as they run.
const normal = await tool("connect", { zizirUr });
check("connect", normal.ok && typeof normal.value?.connectionId === "string", normal.text);
const a = normal.value?.connectionId;
check("connect states the facts", normal.value?.facts?.unavailable === false &&
      typeof normal.value?.facts?.contextId === "string", normal.value?.facts);
const created = await tool("execute", { connectionId: a,
  sql: "CREATE TABLE MCPLIB.ORDERS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20), PRICE DECIMAL(7, 2))" });
check("execute CREATE TABLE", created.ok && created.value?.report?.ok === true, created.text);
check("execute names its operation", typeof created.value?.operationId === "string", created.value);
for (const [id, name, price] of [[1, "alpha", "1.50"], [2, "beta", "20.00"], [3, "gamma", "300.25"]]) {
  const inserted = await tool("execute", { connectionId: a,
    sql: `INSERT INTO MCPLIB.ORDERS VALUES(${id}, '${name}', ${price})` });
  check(`insert ${id}`, inserted.ok, inserted.text);
}
const selected = await tool("execute", { connectionId: a, sql: "SELECT ID, NAME, PRICE FROM MCPLIB.ORDERS ORDER BY ID" });
check("execute SELECT", selected.ok && selected.value?.report?.ok === true, selected.text);
const result = selected.value?.report?.results?.[0];
check("typed columns", JSON.stringify(result?.columns?.map((c) => [c.name, c.dataType])) ===
      JSON.stringify([["ID", "int32"], ["NAME", "varchar"], ["PRICE", "decimal"]]), result?.columns);
check("three rows", result?.rows?.length === 3 && JSON.stringify(result.rows).includes("gamma"), result?.rows);
check("the limits are stated", typeof selected.value?.report?.rowLimit === "number" &&
      typeof selected.value?.report?.fetchLimit === "number", selected.value?.report);
check("the connection's naming is in its facts", ["sql", "system"].includes(normal.value?.facts?.naming),
      normal.value?.facts);

// The catalogue, page by page, and a table read by its key.
const schemas1 = await tool("list_schemas", { connectionId: a, page: 1, pageSize: 1 });
const schemas2 = await tool("list_schemas", { connectionId: a, page: 2, pageSize: 1 });
check("list_schemas pages", schemas1.ok && schemas2.ok && JSON.stringify(rows(schemas1)) !== JSON.stringify(rows(schemas2)),
      [schemas1.text, schemas2.text]);
const tables = await tool("list_tables", { connectionId: a, schema: "MCPLIB" });
check("list_tables", tables.ok && JSON.stringify(rows(tables) ?? []).includes("ORDERS"), tables.text);
const columns = await tool("describe_table", { connectionId: a, schema: "MCPLIB", table: "ORDERS" });
check("describe_table", columns.ok && JSON.stringify(rows(columns) ?? []).includes("PRICE"), columns.text);
const byKey = await tool("read_table", { connectionId: a, schema: "MCPLIB", table: "ORDERS", columns: ["ID", "NAME"],
                                         orderBy: [{ column: "ID", direction: "desc" }], pageSize: 2 });
check("read_table by key, first page", byKey.ok && JSON.stringify(rows(byKey) ?? []).includes("gamma") &&
      !JSON.stringify(rows(byKey) ?? []).includes("alpha"), byKey.text);
const unordered = await tool("read_table", { connectionId: a, schema: "MCPLIB", table: "ORDERS", orderBy: [] });
check("read_table without an order is refused", !unordered.ok && unordered.value?.error?.code === "orderingRequired",
      unordered.text);
const hostile = await tool("list_tables", { connectionId: a, schema: "X' OR '1'='1" });
check("a hostile schema name matches only itself", hostile.ok && (rows(hostile) ?? []).length === 0, hostile.text);

// A manual connection: a rollback undoes, a commit keeps.
const manual = await tool("connect", { zizirUr, mode: "manual" });
check("connect manual", manual.ok, manual.text);
const b = manual.value?.connectionId;
await tool("execute", { connectionId: b, sql: "INSERT INTO MCPLIB.ORDERS VALUES(4, 'delta', 4.00)" });
const pending = await tool("transaction_status", { connectionId: b });
check("transaction_status", pending.ok, pending.text);
const rolled = await tool("rollback", { connectionId: b });
check("rollback", rolled.ok && rolled.value?.report?.ok === true, rolled.text);
const afterRollback = await tool("execute", { connectionId: a, sql: "SELECT COUNT(*) FROM MCPLIB.ORDERS" });
check("the rolled back row is gone", JSON.stringify(rows(afterRollback) ?? []).includes("3"), afterRollback.text);
await tool("execute", { connectionId: b, sql: "INSERT INTO MCPLIB.ORDERS VALUES(5, 'epsilon', 5.00)" });
const committed = await tool("commit", { connectionId: b });
check("commit", committed.ok && committed.value?.report?.ok === true, committed.text);
const afterCommit = await tool("execute", { connectionId: a, sql: "SELECT NAME FROM MCPLIB.ORDERS WHERE ID = 5" });
check("the committed row is there", JSON.stringify(rows(afterCommit) ?? []).includes("epsilon"), afterCommit.text);

// A slow statement, cancelled by the id that list_connections shows.
const slowSet = await control({ fault: "sql-slow", server: "database", request: "open", once: true });
check("host-sim holds the next statement", slowSet.ok === true, slowSet);
const slow = tool("execute", { connectionId: a, sql: "SELECT NAME FROM MCPLIB.ORDERS" });
let operationId;
for (let i = 0; i < 500 && !operationId; i++) {
  const { value } = await tool("list_connections");
  operationId = value?.connections?.find((c) => c.connectionId === a)?.operationId ?? undefined;
  if (!operationId) await new Promise((r) => setTimeout(r, 10));
}
check("list_connections shows the running operation", typeof operationId === "string");
const busy = await tool("execute", { connectionId: a, sql: "SELECT 1 FROM SYSIBM.SYSDUMMY1" });
check("a second operation on the connection is busy", busy.value?.error?.code === "busy", busy.text);
let cancelled;
for (let i = 0; i < 500; i++) {
  cancelled = await tool("cancel", { connectionId: a, operationId });
  if (cancelled.value?.error?.code !== "unsupported") break;  // until the mount reports the query active
  await new Promise((r) => setTimeout(r, 10));
}
check("cancel", cancelled.ok && cancelled.value?.ok === true, cancelled.text);
const stopped = await slow;
check("the slow statement ended", stopped.value?.report?.ok === false || stopped.value?.error !== undefined, stopped.text);
const worksOn = await tool("execute", { connectionId: a, sql: "SELECT COUNT(*) FROM MCPLIB.ORDERS" });
check("the connection works on after the cancel", worksOn.ok && worksOn.value?.report?.ok === true, worksOn.text);

// The SDK's abort sends notifications/cancelled for the running call. The
// broker lets the statement run on (its outcome is the mount's to tell); the
// notification is never answered, the session stays usable, the cancel tool
// then stops the statement, and the abandoned call's response is never sent
// (the SDK would report it as a message it cannot place).
const unplaced = [];
client.onerror = (e) => unplaced.push(String(e?.message ?? e));
await control({ fault: "sql-slow", server: "database", request: "open", once: true });
const controller = new AbortController();
const abandoned = client.callTool({ name: "execute", arguments: { connectionId: a, sql: "SELECT ID FROM MCPLIB.ORDERS" } },
                                  undefined, { signal: controller.signal });
let running;
for (let i = 0; i < 500 && !running; i++) {
  const { value } = await tool("list_connections");
  running = value?.connections?.find((c) => c.connectionId === a)?.operationId ?? undefined;
  if (!running) await new Promise((r) => setTimeout(r, 10));
}
controller.abort();
let abortError;
try { await abandoned; } catch (e) { abortError = e; }
check("the SDK's abort ends the call for the client", abortError !== undefined);
let pong;
try { pong = await client.ping(); } catch (e) { pong = e; }
check("the session is usable after the abort", pong !== undefined && !(pong instanceof Error), String(pong));
for (let i = 0; i < 500; i++) {
  cancelled = await tool("cancel", { connectionId: a, operationId: running });
  if (cancelled.value?.error?.code !== "unsupported") break;
  await new Promise((r) => setTimeout(r, 10));
}
check("cancel stops the abandoned statement", cancelled.ok && cancelled.value?.ok === true, cancelled.text);
// Once the abandoned call has ended on the broker (its connection is idle
// again), any response it was going to get would have been written.
let idle = false;
for (let i = 0; i < 500 && !idle; i++) {
  const { value } = await tool("list_connections");
  const connection = value?.connections?.find((c) => c.connectionId === a);
  idle = connection !== undefined && connection.operationId == null;
  if (!idle) await new Promise((r) => setTimeout(r, 10));
}
await new Promise((r) => setTimeout(r, 100));
await client.ping();
check("the abandoned call's connection is idle again", idle);
check("no response reaches the client for the abandoned call", unplaced.length === 0, unplaced);
client.onerror = undefined;

// A CL command through the drive.
const command = await tool("run_command", { zizirUr, command: "CRTLIB LIB(AGENTLIB)" });
check("run_command", command.ok && command.value?.report?.outcomeKnown === true, command.text);

// Disconnect with the mount's cleanup report.
const gone = await tool("disconnect", { connectionId: b });
check("disconnect reports the cleanup", gone.ok && gone.value?.ok === true && gone.value?.cleanup !== undefined,
      gone.text);
const unknown = await tool("execute", { connectionId: b, sql: "SELECT 1 FROM SYSIBM.SYSDUMMY1" });
check("a closed connection is unknown", unknown.value?.error?.code === "unknownConnection", unknown.text);

// One connection stays open for the drain; the session then ends.
console.log(`drain ${a}`);
await closed;
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
