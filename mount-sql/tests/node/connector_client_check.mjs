// An independent MCP client (the MCP project's published JavaScript SDK)
// starts the connector, which reaches a running plovern broker.
//   node connector_client_check.mjs <node_modules> <connector> <runtime dir>
// Prints "N passed, M failed" and exits non-zero when a check failed.
import { createRequire } from "node:module";
import { spawn } from "node:child_process";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [modules, connector, runtimeDir] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(path.join(modules, p)).href);
const { Client } = await load("@modelcontextprotocol/sdk/dist/esm/client/index.js");
const { StdioClientTransport } = await load("@modelcontextprotocol/sdk/dist/esm/client/stdio.js");
const require = createRequire(path.join(modules, "x.js"));
const Ajv2020 = require("ajv/dist/2020").default;

let passed = 0, failed = 0;
function check(name, ok, detail = "") {
  if (ok) passed++;
  else { failed++; console.log(`FAIL ${name} ${detail}`); }
}

const args = ["--runtime-dir", runtimeDir];
const env = { PATH: process.env.PATH ?? "", XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR ?? "" };

// One initialize through the SDK's own transport, with the version given.
async function initializeWith(version) {
  const transport = new StdioClientTransport({ command: connector, args, env, stderr: "ignore" });
  const answer = new Promise((resolve, reject) => {
    transport.onmessage = resolve;
    transport.onerror = reject;
  });
  await transport.start();
  await transport.send({ jsonrpc: "2.0", id: 1, method: "initialize",
                         params: { protocolVersion: version, capabilities: {}, clientInfo: { name: "check", version: "1" } } });
  const reply = await answer;
  await transport.close();
  return reply;
}

const supported = ["2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"];
for (const version of supported) {
  const reply = await initializeWith(version);
  check(`initialize ${version}`, reply?.id === 1 && reply?.result?.protocolVersion === version, JSON.stringify(reply));
  check(`serverInfo ${version}`, reply?.result?.serverInfo?.name === "quovanta-mount-sql" &&
        reply?.result?.serverInfo?.version === "0.1.2", JSON.stringify(reply?.result?.serverInfo));
}
{
  const reply = await initializeWith("1999-01-01");
  check("initialize with an unknown version answers a supported one",
        supported.includes(reply?.result?.protocolVersion), JSON.stringify(reply));
}

// The SDK's client: tools and their schemas, an unknown tool.
{
  const transport = new StdioClientTransport({ command: connector, args, env, stderr: "ignore" });
  const client = new Client({ name: "independent-check", version: "1.0.0" });
  await client.connect(transport);
  check("serverVersion", client.getServerVersion()?.name === "quovanta-mount-sql");
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  for (const name of ["list_mounts", "list_schemas", "list_tables", "describe_table", "read_table"])
    check(`tools/list has ${name}`, names.includes(name), JSON.stringify(names));
  const ajv = new Ajv2020({ strict: false, validateSchema: true, logger: false });
  for (const tool of tools) {
    check(`${tool.name} inputSchema is valid JSON Schema 2020-12`, ajv.validateSchema(tool.inputSchema) === true,
          JSON.stringify(ajv.errors));
    try { ajv.compile(tool.inputSchema); check(`${tool.name} compiles`, true); }
    catch (e) { check(`${tool.name} compiles`, false, e.message); }
  }
  // Every tool with arguments it accepts (answered by the tool itself: no
  // drive is running, so those that need one say so) and with arguments it
  // does not (an unknown member, a value of the wrong type).
  const id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const cases = {
    list_mounts: [{}, { extra: 1 }],
    list_connections: [{}, { connectionId: id }],
    run_command: [{ zizirUr: "0000ABCD", command: "DSPLIBL" }, { zizirUr: "0000ABCD", command: 5 }],
    connect: [{ zizirUr: "0000ABCD", mode: "manual" }, { zizirUr: "0000ABCD", mode: "auto" }],
    disconnect: [{ connectionId: id }, { connectionId: "not-a-uuid" }],
    execute: [{ connectionId: id, sql: "SELECT 1 FROM SYSIBM.SYSDUMMY1" }, { connectionId: id }],
    transaction_status: [{ connectionId: id }, {}],
    commit: [{ connectionId: id }, { connectionId: id, force: true }],
    rollback: [{ connectionId: id }, { connectionId: [id] }],
    list_schemas: [{ connectionId: id, page: 2, pageSize: 10 }, { connectionId: id, page: "2" }],
    list_tables: [{ connectionId: id, schema: "QSYS2" }, { connectionId: id, schema: 7 }],
    describe_table: [{ connectionId: id, schema: "QSYS2", table: "SYSTABLES" }, { connectionId: id, table: {} }],
    read_table: [{ connectionId: id, schema: "S", table: "T", orderBy: [{ column: "ID", direction: "desc" }] },
                 { connectionId: id, schema: "S", table: "T", orderBy: [{ column: "ID", direction: "up" }] }],
    cancel: [{ connectionId: id, operationId: id }, { connectionId: id, operationId: 12 }],
  };
  const expectedOfValid = {
    list_mounts: null, list_connections: null, run_command: "mountUnavailable", connect: "mountUnavailable",
  };
  for (const tool of tools) check(`${tool.name} has cases`, cases[tool.name] !== undefined);
  for (const [name, [valid, invalid]] of Object.entries(cases)) {
    const good = await client.callTool({ name, arguments: valid });
    const want = name in expectedOfValid ? expectedOfValid[name] : "unknownConnection";
    const code = good.structuredContent?.error?.code ?? null;
    check(`${name} with valid arguments`, code === want && (want === null) === (good.isError !== true),
          JSON.stringify(good.structuredContent));
    const bad = await client.callTool({ name, arguments: invalid });
    check(`${name} with invalid arguments`, bad.isError === true &&
          bad.structuredContent?.error?.code === "invalidArguments", JSON.stringify(bad.structuredContent));
  }
  try {
    const result = await client.callTool({ name: "no_such_tool", arguments: {} });
    check("an unknown tool is an error", result?.isError === true, JSON.stringify(result));
  } catch (e) {
    check("an unknown tool is an error", true);
  }
  await client.close();
}

// The input closed right after the last request: its reply still arrives.
{
  const child = spawn(connector, args, { env, stdio: ["pipe", "pipe", "pipe"] });
  let out = "", err = "";
  child.stdout.on("data", (d) => { out += d; });
  child.stderr.on("data", (d) => { err += d; });
  const ended = new Promise((resolve) => child.on("close", (code) => resolve(code)));
  child.stdin.end(
    JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize",
                     params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "c", version: "1" } } }) + "\n" +
    JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n" +
    JSON.stringify({ jsonrpc: "2.0", id: 2, method: "tools/list" }) + "\n");
  const code = await ended;
  const replies = out.split("\n").filter((l) => l.length > 0).map((l) => JSON.parse(l));
  check("input closed: exit status 0", code === 0, `${code} ${err}`);
  check("input closed: the last reply delivered", replies.some((r) => r.id === 2 && Array.isArray(r.result?.tools)),
        out.slice(0, 300));
}

// A line that is no JSON is answered with the broker's parse error, and the
// next request still is.
{
  const child = spawn(connector, args, { env, stdio: ["pipe", "pipe", "pipe"] });
  let out = "", err = "";
  child.stdout.on("data", (d) => { out += d; });
  child.stderr.on("data", (d) => { err += d; });
  const ended = new Promise((resolve) => child.on("close", (code) => resolve(code)));
  child.stdin.end("{not json\n" + JSON.stringify({ jsonrpc: "2.0", id: 3, method: "ping" }) + "\n");
  const code = await ended;
  const replies = out.split("\n").filter((l) => l.length > 0).map((l) => JSON.parse(l));
  check("invalid JSON: status 0, nothing on standard error", code === 0 && err === "", `${code} ${err}`);
  check("invalid JSON: the parse error", replies.some((r) => r.id === null && r.error?.code === -32700), out);
  check("invalid JSON: the next request answered", replies.some((r) => r.id === 3 && r.result !== undefined), out);
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
