// An independent MCP client (the MCP project's published JavaScript SDK)
// drives quovanta_mcp and dravenhol_mcp as their own processes.
//   node mcp_client_check.mjs <node_modules> <quovanta_mcp> <dravenhol_mcp> <workspace> <bridge port> <web base url>
// Prints "N passed, M failed" and exits non-zero when a check failed.
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [modules, quovanta, dravenhol, workspace, bridgePort, webBase] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(path.join(modules, p)).href);
const { Client } = await load("@modelcontextprotocol/sdk/dist/esm/client/index.js");
const { StdioClientTransport } = await load("@modelcontextprotocol/sdk/dist/esm/client/stdio.js");
const require = createRequire(path.join(modules, "x.js"));
const Ajv2020 = require("ajv/dist/2020").default;

let passed = 0, failed = 0;
function check(name, ok, detail = "") {
  if (process.env.MCP_CHECK_TRACE) console.error(`check ${name} ${ok}`);
  if (ok) passed++;
  else { failed++; console.log(`FAIL ${name} ${detail}`); }
}
async function expectError(name, promise, code, text) {
  try {
    await promise;
    check(name, false, "no error");
  } catch (e) {
    check(name, e.code === code && String(e.message).includes(text), `${e.code} ${e.message}`);
  }
}

async function start(command, env) {
  const transport = new StdioClientTransport({ command, args: [], cwd: workspace, env, stderr: "ignore" });
  const client = new Client({ name: "independent-check", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

function validateSchemas(label, tools) {
  const ajv = new Ajv2020({ strict: false, validateSchema: true });
  for (const tool of tools) {
    const valid = ajv.validateSchema(tool.inputSchema);
    check(`${label} ${tool.name} inputSchema is valid JSON Schema 2020-12`, valid === true, JSON.stringify(ajv.errors));
    try { ajv.compile(tool.inputSchema); check(`${label} ${tool.name} compiles`, true); }
    catch (e) { check(`${label} ${tool.name} compiles`, false, e.message); }
  }
}

// ---- quovanta_mcp ----
const env = {
  PATH: process.env.PATH ?? "",
  CLIENT_UUID: "5f0c6a52-8a1e-4c1b-9e4e-2d7f3b9a1c10",
  QUOVANTA_CLIENT_BRIDGE_PORT: bridgePort,
  QUOVANTA_CLIENT_REPLY_TIMEOUT_MS: "2000",
  QUOVANTA_SERVER: webBase,
  QUOVANTA_COOKIE: "session=x",
  OPENAPI_META_PATH: "/openapi/service.json",
};
const q = await start(quovanta, env);
const info = q.getServerVersion();
check("quovanta serverInfo", info?.name === "quovanta-mcp" && info?.version === "0.1.0", JSON.stringify(info));
const qTools = (await q.listTools()).tools;
check("quovanta lists eighteen tools", qTools.length === 18, String(qTools.length));
validateSchemas("quovanta", qTools);
const read = await q.callTool({ name: "read_file", arguments: { path: "notes.txt" } });
check("read_file answers", !read.isError && read.content[0].text === "Workspace file: notes.txt\n\n     1 hello", JSON.stringify(read));
const missing = await q.callTool({ name: "stat", arguments: { path: "nope.txt" } });
check("a failing tool is a result with isError", missing.isError === true, JSON.stringify(missing));
await expectError("invalid arguments", q.callTool({ name: "read_file", arguments: { start_line: 1 } }), -32602,
                  "invalid arguments for 'read_file': missing field `path`");
await expectError("wrong argument type", q.callTool({ name: "search", arguments: { pattern: 5 } }), -32602,
                  "invalid type: integer `5`");
await expectError("unknown tool", q.callTool({ name: "Read_File", arguments: {} }), -32602, "unknown tool: Read_File");
const summary = await q.callTool({ name: "service_get_name", arguments: {} });
check("service_get_name through the stand-in", !summary.isError && summary.content[0].text.includes("Orders service"), JSON.stringify(summary));

// Cancellation: the bridge's web client stays silent; the client gives up and
// says so with notifications/cancelled, which the server must not answer.
const controller = new AbortController();
const pending = q.callTool({ name: "client", arguments: { action: "get_tabs" } }, undefined, { signal: controller.signal });
setTimeout(() => controller.abort("test cancels"), 300);
try { await pending; check("cancelled call rejects", false, "resolved"); }
catch (e) { check("cancelled call rejects on the client", true); }
// Later requests are still answered (after the cancelled call's own wait ends).
await q.ping({ timeout: 120000 });
check("ping after a cancelled call", true);
await q.close();
check("quovanta closed", true);

// ---- dravenhol_mcp ----
const d = await start(dravenhol, { PATH: process.env.PATH ?? "", DRAVENHOL_API_URL: `${webBase}/api/source` });
check("dravenhol started", true);
const dTools = (await d.listTools()).tools;
check("dravenhol lists four tools", dTools.map((t) => t.name).join(",") === "get_source_info,get_callers,get_used_programs,search_source");
validateSchemas("dravenhol", dTools);
const src = await d.callTool({ name: "get_source_info", arguments: { nodeName: "ORD100R" } });
check("get_source_info answers", !src.isError && src.content[0].text === "loadSource:ORD100R", JSON.stringify(src));
await expectError("dravenhol invalid arguments", d.callTool({ name: "get_callers", arguments: {} }), -32602, "missing field `programName`");
await d.close();

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
