// An independent MCP client (the MCP project's published JavaScript SDK)
// drives quovanta_mcp and dravenhol_mcp as their own processes: every listed
// tool called the way an agent calls it, its arguments checked against its
// own inputSchema with Ajv (valid ones accepted, invalid ones refused with
// the invalid-arguments error), its result compared with what the tool must hold;
// the file tools' confinement and bounds; and the environment the agent's
// host passes.
//   node mcp_client_check.mjs <node_modules> <quovanta_mcp> <dravenhol_mcp> <workspace> <silent bridge port>
//        <web base url> <answering bridge port>
// Prints "N passed, M failed" and exits non-zero when a check failed.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { makeTally } from "./raw_peer.mjs";

const [modules, quovanta, dravenhol, workspace, bridgePort, webBase, answeringPort] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(path.join(modules, p)).href);
const { Client } = await load("@modelcontextprotocol/sdk/dist/esm/client/index.js");
const { StdioClientTransport } = await load("@modelcontextprotocol/sdk/dist/esm/client/stdio.js");
const require = createRequire(path.join(modules, "x.js"));
const Ajv2020 = require("ajv/dist/2020").default;

const { check, finish } = makeTally();
async function expectError(name, promise, code, text) {
  try {
    await promise;
    check(name, false, "no error");
  } catch (e) {
    check(name, e.code === code && String(e.message).includes(text), `${e.code} ${e.message}`);
  }
}

// Protocol errors the SDK reports outside a request (a reply to no request
// it waits for, a reply it cannot read) are faults of the server.
const clientErrors = [];
async function start(command, env, cwd = workspace, stderr = "ignore") {
  const transport = new StdioClientTransport({ command, args: [], cwd, env, stderr });
  const client = new Client({ name: "independent-check", version: "1.0.0" });
  client.onerror = (e) => clientErrors.push(String(e?.message ?? e));
  await client.connect(transport);
  client.stderrStream = transport.stderr;
  return client;
}

function validateSchemas(label, tools) {
  const ajv = new Ajv2020({ strict: false, validateSchema: true });
  for (const tool of tools) {
    const valid = ajv.validateSchema(tool.inputSchema);
    check(`${label} ${tool.name} inputSchema is valid JSON Schema 2020-12`, valid === true, JSON.stringify(ajv.errors));
    try { ajv.compile(tool.inputSchema); check(`${label} ${tool.name} compiles`, true); }
    catch (e) { check(`${label} ${tool.name} compiles`, false, e.message); }
    if (tool.outputSchema) {
      try { ajv.compile(tool.outputSchema); check(`${label} ${tool.name} outputSchema compiles`, true); }
      catch (e) { check(`${label} ${tool.name} outputSchema compiles`, false, e.message); }
    }
  }
}

const text = (r) => r?.content?.[0]?.text;
const json = (r) => { try { return JSON.parse(text(r)); } catch { return undefined; } };
const ok = (r) => r && r.isError === false && r.content?.length === 1 && r.content[0].type === "text";
// The tools' pretty JSON text, for objects whose members are written in order.
const pretty = (v) => JSON.stringify(v, null, 2);
const failed = (r, start) => r && r.isError === true && r.content?.length === 1 && String(text(r)).startsWith(start);
// The web stand-in's echo pages answer with the page's name and the length of
// the body they received.
const echo = (page, body) => (r) => ok(r) && text(r) === `{"page":"${page}","received":${Buffer.byteLength(JSON.stringify(body))}}`;

// A tool called through the SDK: the result, or the JSON-RPC error thrown.
async function call(client, name, args) {
  try { return { result: await client.callTool({ name, arguments: args }) }; }
  catch (e) { return { error: e }; }
}

// Wrong-typed stand-ins for a schema's declared type.
function wrongValues(schema) {
  const types = Array.isArray(schema?.type) ? schema.type : schema?.type ? [schema.type] : [];
  const all = [5, 1.5, "5", true, null, [], {}];
  const fits = (v) => types.some((t) => t === "integer" ? Number.isInteger(v) : t === "number" ? typeof v === "number"
    : t === "string" ? typeof v === "string" : t === "boolean" ? typeof v === "boolean" : t === "null" ? v === null
    : t === "array" ? Array.isArray(v) : t === "object" ? v !== null && typeof v === "object" && !Array.isArray(v) : false);
  return types.length === 0 ? [] : all.filter((v) => !fits(v));
}

// Each tool with arguments an agent would send and what the result must hold.
function quovantaCases() {
  const menuSearch = { search: "wrk", node: "root", language: "en", userToken: 5, system: 16 };
  const menuWrite = { key: { MNUMNUTKN: null }, row: { MNUMNUTKN: null, MNUPNTTKN: 7, MNUPROP: "{\"text\":\"Orders\"}" } };
  return {
    sql: { args: { type: "sql", cmd: "SELECT * FROM ORDERS", meta: false, limit: 10, start: 0 },
           holds: echo("ip2dmdproxy", { batch: [{ cmd: "SELECT * FROM ORDERS", limit: 10, meta: false, start: 0, type: "sql" }] }) },
    list_dir: { args: { path: "." }, holds: (r) => ok(r) && json(r)?.path === "." && json(r).recursive === false &&
                json(r).entries.some((e) => e.path === "notes.txt" && e.type === "file" && e.size === 6) },
    json_inspect: { args: { path: "doc.json" }, holds: (r) => ok(r) && text(r) === pretty({
      path: "doc.json",
      summary: { key_count: 2, keys: [{ key: "a", value: { type: "boolean", value: true } },
        { key: "b", value: { items: [{ type: "number", value: 1 }, { type: "number", value: 2 }], length: 2, truncated: false, type: "array" } }],
        truncated: false, type: "object" },
      top_level_type: "object", valid: true }) },
    json_read: { args: { path: "doc.json" },
                 holds: (r) => ok(r) && text(r) === "Workspace JSON file: doc.json\n\n{\n  \"a\": true,\n  \"b\": [\n    1,\n    2\n  ]\n}" },
    json_patch: { args: { path: "patched.json", patch: [{ op: "add", path: "/c", value: { d: null } }, { op: "test", path: "/a", value: true }] },
                  holds: (r) => ok(r) && json(r)?.applied_operations === 2 &&
                    fs.readFileSync(path.join(workspace, "patched.json"), "utf8") === "{\n  \"a\": true,\n  \"c\": {\n    \"d\": null\n  }\n}",
                  before: () => fs.writeFileSync(path.join(workspace, "patched.json"), "{\"a\":true}") },
    json_validate: { args: { path: "doc.json" }, holds: (r) => ok(r) && text(r) === pretty({ path: "doc.json", top_level_type: "object", valid: true }) },
    json_write: { args: { path: "out/w.json", content: { z: [], a: {} }, create_dirs: true },
                  holds: (r) => ok(r) && text(r) === "Wrote JSON file: out/w.json" &&
                    fs.readFileSync(path.join(workspace, "out/w.json"), "utf8") === "{\n  \"a\": {},\n  \"z\": []\n}" },
    read_file: { args: { path: "notes.txt", start_line: 1, end_line: 1 }, holds: (r) => ok(r) && text(r) === "Workspace file: notes.txt\n\n     1 hello" },
    read_file_raw: { args: { path: "notes.txt" }, holds: (r) => ok(r) && text(r) === "hello\n" },
    search: { args: { pattern: "HELLO", path: ".", max_count: 5, use_regex: false },
              holds: (r) => ok(r) && json(r)?.results?.some((x) => x.type === "content_match" && x.path === "notes.txt" &&
                x.matches?.[0]?.line === 1 && x.matches[0].text === "hello") },
    stat: { args: { path: "notes.txt" }, holds: (r) => ok(r) && json(r)?.type === "file" && json(r).size === 6 &&
            json(r).path === "notes.txt" && json(r).resolved_path === path.join(workspace, "notes.txt") &&
            Number.isInteger(json(r).modified_unix_ms) && json(r).readonly === false },
    write_file: { args: { path: "written.txt", content: "line\r\nno final break", create_dirs: false },
                  holds: (r) => ok(r) && text(r) === "Wrote workspace file: written.txt" &&
                    fs.readFileSync(path.join(workspace, "written.txt"), "utf8") === "line\r\nno final break" },
    service_create: { args: { library: "LIB", view: "ORDERS", sql: "SELECT 1 FROM SYSIBM.SYSDUMMY1", keys: [{ name: "ID", index: 1 }],
                              search: [{ sqlname: "NAME", name: "name", dbtype: "varchar(40)", type: "like", default: "" }] },
                      holds: echo("serviceBuilder", { action: "create", keys: [{ index: 1, name: "ID" }], library: "LIB",
                        search: [{ dbtype: "varchar(40)", default: "", name: "name", sqlname: "NAME", type: "like" }],
                        sql: "SELECT 1 FROM SYSIBM.SYSDUMMY1", view: "ORDERS" }) },
    // The stand-in's document: paths in byte order, their operations in byte
    // order of the lower-case keys ("GET" and "parameters" passed over).
    service_get_name: { args: {}, holds: (r) => ok(r) && json(r)?.service_name === "Orders service" &&
                          JSON.stringify(json(r).endpoints.map((e) => [e.path, e.method, e.operation_id])) ===
                          '[["/a","DELETE",null],["/orders/{id}","GET","getOrder"],["/orders/{id}","POST","updateOrder"]]' &&
                          Object.keys(json(r)).join(",") === "service_name,endpoints" },
    client: { args: { action: "get_meta", tab: { name: "Home", id: "tab-1" } },
              holds: (r) => ok(r) && JSON.parse(text(r)).payload?.echo?.tab?.id === "tab-1" },
    menu_tree_read: { args: { node: 17 }, holds: echo("ip2transaction", { action: "ip2NavProxy.listMenuNodes", node: 17 }) },
    menu_tree_search: { args: menuSearch, holds: echo("ip2transaction", { action: "ip2NavProxy.listMenuNodes", ...menuSearch }) },
    menu_tree_write: { args: menuWrite, holds: echo("ip2dmdProxy", { batch: [{ dmd: "dmd/orvane.dmd", entity: "NAVMNUET00",
                        key: menuWrite.key, row: menuWrite.row, transactiontype: "NAVMNUET00", type: "upsert" }] }) },
  };
}

const dravenholCases = {
  get_source_info: { args: { nodeName: "A B&C" }, holds: (r) => ok(r) && text(r) === "loadSource:A B&C" },
  get_callers: { args: { programName: "ORD100R" }, holds: (r) => ok(r) && text(r) === "bottomup:ORD100R" },
  get_used_programs: { args: { programName: "ORD100R" }, holds: (r) => ok(r) && text(r) === "topdown:ORD100R" },
  search_source: { args: { regex: "^ABC.+RP$" }, holds: (r) => ok(r) && text(r) === "searchSource:^ABC.+RP$" },
};

// Every listed tool: its example arguments, then each one changed so that the
// schema refuses it (a required member left out, a member of another type, an
// unknown member, arguments that are no object).
async function everyTool(label, client, tools, cases) {
  const ajv = new Ajv2020({ strict: false });
  check(`${label} every listed tool has a case`, tools.every((t) => cases[t.name]) && tools.length === Object.keys(cases).length,
        tools.map((t) => t.name).join(","));
  for (const tool of tools) {
    const c = cases[tool.name];
    if (!c) continue;
    const validate = ajv.compile(tool.inputSchema);
    check(`${label} ${tool.name} example arguments fit its schema`, validate(c.args), JSON.stringify(validate.errors));
    c.before?.();
    const { result, error } = await call(client, tool.name, c.args);
    check(`${label} ${tool.name} answers as it must`, !error && c.holds(result), error ? error.message : JSON.stringify(result).slice(0, 400));
    if (tool.outputSchema && result) {
      const out = ajv.compile(tool.outputSchema);
      check(`${label} ${tool.name} structuredContent fits its outputSchema`, out(result.structuredContent), JSON.stringify(out.errors));
    }
    const props = tool.inputSchema.properties ?? {};
    const variants = [];
    for (const name of tool.inputSchema.required ?? []) {
      const { [name]: _, ...rest } = c.args;
      variants.push({ what: `without ${name}`, args: rest });
    }
    for (const [name, schema] of Object.entries(props)) {
      for (const v of wrongValues(schema)) {
        const what = `${name}=${JSON.stringify(v)}`;
        variants.push({ what, args: { ...c.args, [name]: v } });
      }
      // Integers at the edges the schema lets through.
      if (schema.type === "integer") {
        for (const v of [-1, 0]) variants.push({ what: `${name}=${v}`, args: { ...c.args, [name]: v } });
      }
    }
    if (tool.inputSchema.additionalProperties === false)
      variants.push({ what: "an unknown member", args: { ...c.args, zz_unknown: 1 } });
    for (const v of variants) {
      const fits = validate(v.args);
      const { result: r, error: e } = await call(client, tool.name, v.args);
      if (fits) {
        check(`${label} ${tool.name} ${v.what}: schema-valid arguments are accepted`, !e, e?.message);
      } else if (e) {
        check(`${label} ${tool.name} ${v.what}: refused with the invalid-arguments error`,
              e.code === -32602 && String(e.message).includes(`invalid arguments for '${tool.name}': `), `${e.code} ${e.message}`);
      } else {
        check(`${label} ${tool.name} ${v.what}: schema-invalid arguments are refused`, false, JSON.stringify(r).slice(0, 300));
      }
    }
    for (const args of [null, "x", 5]) {
      const { error: e } = await call(client, tool.name, args);
      check(`${label} ${tool.name} arguments ${JSON.stringify(args)} are refused`, e?.code === -32602 &&
            String(e.message).includes(`invalid arguments for '${tool.name}': invalid type`), e?.message);
    }
  }
  await client.ping();
  check(`${label} still serves after every refusal`, true);
}

// ---- quovanta_mcp ----
fs.writeFileSync(path.join(workspace, "doc.json"), "{\"b\":[1,2],\"a\":true}");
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
// Later requests are answered at once: the cancellation ended the call's wait.
await q.ping({ timeout: 120000 });
check("ping after a cancelled call", true);
// Several calls in flight at once, each answered to its own request.
const several = await Promise.all([
  q.callTool({ name: "read_file_raw", arguments: { path: "notes.txt" } }),
  q.callTool({ name: "stat", arguments: { path: "doc.json" } }),
  q.callTool({ name: "get_nothing", arguments: {} }).catch((e) => e),
  q.callTool({ name: "read_file", arguments: { path: "doc.json" } }),
]);
check("calls in flight at once are answered each by its own reply", text(several[0]) === "hello\n" &&
      json(several[1])?.path === "doc.json" && several[2].code === -32602 &&
      text(several[3]) === "Workspace file: doc.json\n\n     1 {\"b\":[1,2],\"a\":true}", JSON.stringify(several).slice(0, 400));
// json_inspect's strings: their length in characters, and a preview of the
// first 120 with Unicode's white space (not JavaScript's trim: U+0085 is one,
// U+FEFF is not) dropped from its end before "...", truncated when it differs.
const whiteEnd = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/u;
const strings = {
  whole: "é".repeat(119) + "x", over: "é".repeat(121), spaces: "x".repeat(117) + "   z", ownPreview: "x".repeat(120) + "...",
  nel: "x".repeat(119) + "\u0085y", bom: "x".repeat(119) + "\ufeffy", astral: "\u{1F600}".repeat(130), ideographic: "\u3000".repeat(121),
};
fs.writeFileSync(path.join(workspace, "strings.json"), JSON.stringify(strings));
const inspected = json(await q.callTool({ name: "json_inspect", arguments: { path: "strings.json", max_keys: 20 } }));
for (const [key, s] of Object.entries(strings)) {
  const chars = [...s];
  const preview = chars.length <= 120 ? s : chars.slice(0, 120).join("").replace(whiteEnd, "") + "...";
  const got = inspected?.summary?.keys?.find((k) => k.key === key)?.value;
  check(`json_inspect previews the string ${key}`,
        JSON.stringify(got) === JSON.stringify({ length: chars.length, preview, truncated: preview !== s, type: "string" }), JSON.stringify(got));
}
await q.close();
check("quovanta closed", true);

// ---- answers a stock client reads whole, standard error never read ----
// MCP lets a client ignore the server's standard error: here it is a pipe
// nobody reads. A 12 MB file and 100,000 matches in one file are answered
// within what the SDK reads (below 8 MiB), cut with a note that says how to
// read on; every call is answered though standard error fills.
{
  const big = fs.mkdtempSync(path.join(workspace, "big-"));
  const lines = Array.from({ length: 200000 }, (_, i) => `line ${i + 1} ${"x".repeat(52)}`);
  fs.writeFileSync(path.join(big, "big.txt"), lines.join("\n") + "\n");
  fs.writeFileSync(path.join(big, "many.txt"), Array.from({ length: 100000 }, (_, i) => `match ${i}`).join("\n") + "\n");
  const b = await start(quovanta, env, big, "pipe");
  const size = (r) => Buffer.byteLength(JSON.stringify(r));
  const raw = await b.callTool({ name: "read_file_raw", arguments: { path: "big.txt" } });
  const shown = text(raw) ?? "";
  const next = /read the rest with read_file from start_line (\d+)$/.exec(raw.content?.[1]?.text ?? "");
  check("read_file_raw of a 12 MB file is cut at a line, below 8 MiB, with the line to read on from",
        !raw.isError && size(raw) < 8 * 1024 * 1024 && shown.length > 4 * 1024 * 1024 && shown.endsWith("\n") &&
        lines.join("\n").startsWith(shown) && next && Number(next[1]) === shown.split("\n").length,
        JSON.stringify(raw.content?.[1]) + " " + shown.length);
  const rest = await b.callTool({ name: "read_file", arguments: { path: "big.txt", start_line: Number(next?.[1] ?? 1) } });
  check("read_file goes on from that line", !rest.isError && size(rest) < 8 * 1024 * 1024 &&
        String(text(rest)).includes(`\n${String(next?.[1]).padStart(6)} line ${next?.[1]} x`), String(text(rest)).slice(0, 120));
  const matches = (r) => (json(r)?.results ?? []).reduce((n, x) => n + (x.type === "content_match" ? x.matches.length : 1), 0);
  const first = await b.callTool({ name: "search", arguments: { pattern: "match", path: "." } });
  check("search's default max_count of 20 bounds the matches in one file", ok(first) && matches(first) === 20 && size(first) < 64 * 1024,
        String(text(first)).slice(0, 200));
  const all = await b.callTool({ name: "search", arguments: { pattern: "match", max_count: -1 } });
  check("a search with 100,000 matches in one file is cut below 8 MiB and says where it stopped",
        ok(all) && size(all) < 8 * 1024 * 1024 && matches(all) > 1000 && /^the results stop at many\.txt line \d+/.test(json(all)?.truncated),
        String(text(all)).slice(-300));
  let answered = 0;
  for (let i = 0; i < 2000; ++i) {
    const { error } = await call(b, "stat", { path: 5 });
    if (error?.code === -32602) ++answered;
  }
  check("2,000 calls answered while standard error is never read", answered === 2000, String(answered));
  // Read at last: the lines that found no room were dropped and counted,
  // which the first line that finds room says.
  let err = "";
  b.stderrStream.on("data", (d) => { err += d.toString("utf8"); });
  for (let i = 0; i < 1000 && !/diagnostic lines dropped/.test(err); ++i) await b.ping();
  check("standard error says how many lines it dropped, and holds no message body",
        /mcp server: \d+ diagnostic lines dropped while standard error was full/.test(err) && !err.includes("xxxxxxxxxx"), err.slice(-400));
  await b.close();
  fs.rmSync(big, { recursive: true, force: true });
}

const qa = await start(quovanta, { ...env, QUOVANTA_CLIENT_BRIDGE_PORT: answeringPort });
await everyTool("quovanta", qa, qTools, quovantaCases());
await qa.close();

// ---- the file tools' confinement and bounds ----
// Relative paths stay inside the workspace once links are resolved (a
// directory reached through a link excepted, for the reading tools);
// absolute paths are read anywhere; the writing tools write only inside.
const outside = fs.mkdtempSync(path.join(os.tmpdir(), "mcp-outside-"));
fs.writeFileSync(path.join(outside, "secret.txt"), "top secret\n");
fs.mkdirSync(path.join(outside, "dir"));
fs.writeFileSync(path.join(outside, "dir", "inner.txt"), "inner secret\n");
fs.writeFileSync(path.join(outside, "hard.txt"), "hard original");
const ws = (...p) => path.join(workspace, "conf", ...p);
fs.mkdirSync(ws("read"), { recursive: true });
fs.mkdirSync(ws("w"), { recursive: true });
fs.mkdirSync(ws("many"), { recursive: true });
fs.symlinkSync(path.join(outside, "secret.txt"), ws("read", "link-file"));
fs.symlinkSync(path.join(outside, "dir"), ws("read", "link-dir"));
fs.symlinkSync(path.join(outside, "later.txt"), ws("w", "dangling"));
let hardLinked = true;
try { fs.linkSync(path.join(outside, "hard.txt"), ws("w", "hard.txt")); } catch { hardLinked = false; }
execFileSync("mkfifo", [ws("read", "fifo")]);
fs.writeFileSync(ws("read", "big.bin"), "");
fs.truncateSync(ws("read", "big.bin"), 256 * 1024 * 1024 + 1);  // sparse: one byte over the read bound
fs.writeFileSync(ws("read", "binary.bin"), Buffer.from(Array.from({ length: 256 }, (_, i) => i)));
fs.writeFileSync(Buffer.concat([Buffer.from(ws("read") + "/caf"), Buffer.from([0xe9]), Buffer.from(".txt")]), "latin-1 name\n");
fs.writeFileSync(ws("read", "ok.txt"), "inside\n");
fs.writeFileSync(ws("many", "hits.txt"), Array.from({ length: 5000 }, (_, i) => `needle ${i}`).join("\n"));
const escapes = "path escapes the configured source root";

async function confinement(client) {
  const readers = ["read_file", "read_file_raw", "stat", "json_read", "json_validate", "json_inspect"];
  const refusals = [
    ["../notes.txt", escapes], ["conf/../notes.txt", escapes], ["%2e%2e/notes.txt", escapes],
    // A backslash is a character of a name here, not a separator: the name stays inside.
    ["conf\\..\\..\\x", `failed to access ${workspace}/conf\\..\\..\\x: `],
    ["conf/read/link-file", escapes], ["conf/read/link-dir/inner.txt", escapes],
    ["a\u0000b", "path must not contain a NUL character"], ["ok%00.txt", "path must not contain a NUL character"],
    ["%FF.txt", "path is not valid UTF-8"], ["%G1", "path contains invalid percent escape byte: G"], ["a%2", "path contains incomplete percent escape"],
    ["  ", "path must not be empty"], ["#frag", "path must not be empty"],
    ["x".repeat(300), "failed to access "], ["a/".repeat(3000) + "x", "failed to access "],
  ];
  for (const tool of readers) {
    for (const [p, start] of refusals) {
      const { result: r, error: e } = await call(client, tool, { path: p });
      check(`${tool} ${JSON.stringify(p).slice(0, 40)} is refused`, !e && r.isError === true && text(r).startsWith(start),
            e?.message ?? text(r)?.slice(0, 200));
    }
  }
  // Files that are no text files, or too large to read whole.
  for (const tool of ["read_file", "read_file_raw", "json_read"]) {
    const cases = [
      ["conf/read/fifo", `file was not found: ${ws("read", "fifo")}`],
      ["/dev/zero", "file was not found: /dev/zero"],
      ["conf/read/big.bin", `failed to read ${ws("read", "big.bin")}: the file holds 268435457 bytes, more than the 268435456 a tool reads`],
      ["conf/read/binary.bin", `failed to read ${ws("read", "binary.bin")}: stream did not contain valid UTF-8`],
      ["conf/read", `file was not found: ${ws("read")}`],
    ];
    for (const [p, expected] of cases) {
      const { result: r, error: e } = await call(client, tool, { path: p });
      check(`${tool} ${p} is refused`, !e && r.isError === true && text(r) === expected, e?.message ?? text(r)?.slice(0, 200));
    }
  }
  let r = (await call(client, "read_file_raw", { path: path.join(outside, "secret.txt") })).result;
  check("read_file_raw reads an absolute path outside the workspace", ok(r) && text(r) === "top secret\n", text(r));
  r = (await call(client, "stat", { path: "conf/read/fifo" })).result;
  check("stat names a fifo other", ok(r) && json(r)?.type === "other", text(r));
  // Listings: names that are not UTF-8 are shown with U+FFFD; a link to a
  // directory is listed, not entered.
  r = (await call(client, "list_dir", { path: "conf/read", recursive: true })).result;
  const entries = json(r)?.entries ?? [];
  check("list_dir shows a name that is not UTF-8 with U+FFFD", ok(r) && entries.some((x) => x.name === "caf\ufffd.txt"), text(r)?.slice(0, 300));
  check("list_dir lists a link to a directory without entering it", entries.some((x) => x.path === "conf/read/link-dir" && x.type === "dir") &&
        !entries.some((x) => x.path.startsWith("conf/read/link-dir/")), JSON.stringify(entries).slice(0, 300));
  r = (await call(client, "list_dir", { path: "conf/read/link-dir" })).result;
  check("list_dir does not follow a link to a directory outside the workspace",
        !ok(r) && text(r) === "path escapes the configured source root", text(r));
  // Search: links are not followed, binary files are passed over, the
  // result bound holds and a huge result comes back whole.
  r = (await call(client, "search", { pattern: "secret", path: "conf" })).result;
  check("search does not follow links out of the workspace", ok(r) && json(r)?.results?.length === 0, text(r));
  r = (await call(client, "search", { pattern: "needle", path: "conf/many", max_count: -1 })).result;
  check("search with no bound returns every hit", ok(r) && json(r)?.results?.[0]?.matches?.length === 5000, text(r)?.slice(0, 200));
  r = (await call(client, "search", { pattern: "needle \\d+", path: "conf", max_count: 1, use_regex: true })).result;
  check("search stops at max_count", ok(r) && json(r)?.results?.length === 1, text(r)?.slice(0, 200));
  r = (await call(client, "search", { pattern: "(", use_regex: true })).result;
  check("search refuses a malformed regular expression", failed(r, "invalid regex pattern: "), text(r));
  r = (await call(client, "search", { pattern: "inside", path: "%MCP_CHECK_WS%/conf/read" })).result;
  check("search expands %NAME% in its path", ok(r) && json(r)?.results?.some((x) => x.path === "%MCP_CHECK_WS%/conf/read/ok.txt"), text(r)?.slice(0, 300));
  r = (await call(client, "search", { pattern: "inside", path: "${MCP_CHECK_WS}/conf/read" })).result;
  check("search expands ${NAME} in its path", ok(r) && json(r)?.results?.some((x) => x.path === "${MCP_CHECK_WS}/conf/read/ok.txt"), text(r)?.slice(0, 300));
  r = (await call(client, "search", { pattern: "inside", path: "$MCP_CHECK_UNSET/conf" })).result;
  check("search names an unset variable in its path", failed(r, "failed to expand shell path $MCP_CHECK_UNSET/conf: error looking key 'MCP_CHECK_UNSET' up: environment variable not found"), text(r));
  // Writing: refused wherever links or the path lead out; nothing changes outside.
  const writes = [
    ["conf/read/link-file", "refusing to write "], ["conf/w/dangling", "refusing to write "],
    ["conf/read/link-dir/new.txt", "refusing to write "], ["conf/read/link-dir/sub/new.txt", "refusing to write "],
    [path.join(outside, "abs.txt"), "refusing to write "], [".", "refusing to write "], ["../x.txt", escapes],
    ["a\u0000b", "path must not contain a NUL character"], ["x".repeat(300), "failed to "],
  ];
  for (const tool of ["write_file", "json_write", "json_patch"]) {
    for (const [p, start] of writes) {
      const args = tool === "write_file" ? { path: p, content: "x", create_dirs: true }
        : tool === "json_write" ? { path: p, content: 1, create_dirs: true } : { path: p, patch: [] };
      const { result: res, error: e } = await call(client, tool, args);
      const allowed = tool === "json_patch" ? ["refusing to write ", escapes, "failed to "] : [start];
      check(`${tool} ${JSON.stringify(p).slice(0, 40)} is refused`, !e && res.isError === true &&
            (text(res).startsWith(start) || allowed.some((a) => text(res).startsWith(a))), e?.message ?? text(res)?.slice(0, 200));
    }
  }
  check("nothing outside the workspace changed", fs.readFileSync(path.join(outside, "secret.txt"), "utf8") === "top secret\n" &&
        fs.readdirSync(outside).sort().join(",") === "dir,hard.txt,secret.txt" && fs.readdirSync(path.join(outside, "dir")).join(",") === "inner.txt",
        fs.readdirSync(outside).join(","));
  if (hardLinked) {
    r = (await call(client, "write_file", { path: "conf/w/hard.txt", content: "replaced" })).result;
    check("writing a hard-linked file replaces it in the workspace, not its other name", ok(r) &&
          fs.readFileSync(ws("w", "hard.txt"), "utf8") === "replaced" &&
          fs.readFileSync(path.join(outside, "hard.txt"), "utf8") === "hard original", text(r));
  }
  r = (await call(client, "write_file", { path: path.join(workspace, "conf", "w", "abs.txt"), content: "in" })).result;
  check("an absolute path inside the workspace is written", ok(r) && text(r) === "Wrote workspace file: conf/w/abs.txt", text(r));
  r = (await call(client, "write_file", { path: "conf/read/fifo", content: "no wait" })).result;
  check("writing over a fifo replaces it without waiting for a reader", ok(r) && fs.readFileSync(ws("read", "fifo"), "utf8") === "no wait", text(r));
}

const qc = await start(quovanta, { ...env, MCP_CHECK_WS: workspace });
await confinement(qc);
await qc.close();

// ---- the environment the agent's host passes ----
// Each tool that reads a setting names what is wrong with it; the server goes on.
async function environment() {
  const tools = {
    sql: { type: "sql", cmd: "SELECT 1 FROM SYSIBM.SYSDUMMY1", meta: false, limit: 1, start: 0 },
    menu_tree_read: { node: "root" }, menu_tree_search: { search: "x", node: "root", language: "en", userToken: 1, system: 1 },
    menu_tree_write: { key: { MNUMNUTKN: null }, row: { MNUMNUTKN: null, MNUPNTTKN: null, MNUPROP: "{}" } },
    service_create: { library: "L", view: "V", sql: "S", keys: [], search: [] }, service_get_name: {}, client: { action: "get_tabs" },
  };
  const cases = [
    [{ QUOVANTA_SERVER: undefined }, ["sql", "menu_tree_read", "menu_tree_search", "menu_tree_write", "service_create", "service_get_name"],
     "missing required environment variable QUOVANTA_SERVER"],
    [{ QUOVANTA_SERVER: "  " }, ["sql", "menu_tree_read", "menu_tree_search", "menu_tree_write", "service_create", "service_get_name"],
     "environment variable QUOVANTA_SERVER must not be empty"],
    [{ QUOVANTA_SERVER: "host:8443" }, ["menu_tree_read", "menu_tree_search", "menu_tree_write"],
     "environment variable QUOVANTA_SERVER must be a valid http(s) URL"],
    [{ QUOVANTA_COOKIE: undefined }, ["menu_tree_read", "menu_tree_search", "menu_tree_write"], "missing required environment variable QUOVANTA_COOKIE"],
    [{ QUOVANTA_COOKIE: " \t" }, ["menu_tree_read"], "environment variable QUOVANTA_COOKIE must not be empty"],
    [{ OPENAPI_META_PATH: undefined }, ["service_get_name"], "missing required environment variable OPENAPI_META_PATH"],
    [{ CLIENT_UUID: undefined }, ["client"], "missing required environment variable CLIENT_UUID"],
    [{ CLIENT_UUID: "   " }, ["client"], "environment variable CLIENT_UUID must not be empty"],
    [{ QUOVANTA_CLIENT_BRIDGE_PORT: "abc" }, ["client"], "environment variable QUOVANTA_CLIENT_BRIDGE_PORT must be a port number"],
    [{ QUOVANTA_CLIENT_BRIDGE_PORT: "70000" }, ["client"], "environment variable QUOVANTA_CLIENT_BRIDGE_PORT must be a port number"],
    [{ QUOVANTA_CLIENT_REPLY_TIMEOUT_MS: "soon" }, ["client"], "environment variable QUOVANTA_CLIENT_REPLY_TIMEOUT_MS must be"],
    [{ QUOVANTA_CLIENT_REPLY_TIMEOUT_MS: "0" }, ["client"], "environment variable QUOVANTA_CLIENT_REPLY_TIMEOUT_MS must be"],
  ];
  for (const [change, names, expected] of cases) {
    const e = { ...env, QUOVANTA_CLIENT_BRIDGE_PORT: answeringPort };
    for (const [k, v] of Object.entries(change)) { if (v === undefined) delete e[k]; else e[k] = v; }
    const c = await start(quovanta, e);
    for (const name of names) {
      const { result: r, error: err } = await call(c, name, tools[name]);
      check(`${name} with ${JSON.stringify(change)}: ${expected}`, !err && failed(r, expected), err?.message ?? text(r));
    }
    await c.ping();
    await c.close();
  }
  // A start-up wait that is no number is ignored; the server serves.
  for (const wait of ["soon", "-1", "+0"]) {
    const c = await start(quovanta, { ...env, PELLAN_DEBUG_WAIT_MS: wait });
    await c.ping();
    check(`PELLAN_DEBUG_WAIT_MS=${wait} still serves`, true);
    await c.close();
  }
  // A working directory that went away is named, not taken for another.
  const gone = fs.mkdtempSync(path.join(os.tmpdir(), "mcp-gone-"));
  const c = await start(quovanta, env, gone);
  fs.rmdirSync(gone);
  for (const [name, args] of [["read_file", { path: "notes.txt" }], ["write_file", { path: "x.txt", content: "x" }],
                              ["list_dir", { path: "." }]]) {
    const { result: r } = await call(c, name, args);
    check(`${name} in a removed working directory names it`, failed(r, "failed to ") && text(r).includes("working directory"), text(r));
  }
  await c.close();
  // dravenhol_mcp's one setting.
  for (const [value, expected] of [[undefined, "missing required environment variable DRAVENHOL_API_URL"],
                                   ["", "environment variable DRAVENHOL_API_URL must be a valid URL: "],
                                   ["not a url", "environment variable DRAVENHOL_API_URL must be a valid URL: "],
                                   ["ftp://127.0.0.1/api", "failed to fetch remote source file ftp://127.0.0.1/api?func=loadSource&nodeName=X: "]]) {
    const e = { PATH: process.env.PATH ?? "" };
    if (value !== undefined) e.DRAVENHOL_API_URL = value;
    const dc = await start(dravenhol, e);
    const { result: r, error: err } = await call(dc, "get_source_info", { nodeName: "X" });
    check(`dravenhol with DRAVENHOL_API_URL=${JSON.stringify(value)}: ${expected}`, !err && failed(r, expected), err?.message ?? text(r));
    await dc.ping();
    await dc.close();
  }
}
await environment();
fs.rmSync(outside, { recursive: true, force: true });

// ---- dravenhol_mcp ----
const d = await start(dravenhol, { PATH: process.env.PATH ?? "", DRAVENHOL_API_URL: `${webBase}/api/source` });
check("dravenhol started", true);
const dTools = (await d.listTools()).tools;
check("dravenhol lists four tools", dTools.map((t) => t.name).join(",") === "get_source_info,get_callers,get_used_programs,search_source");
validateSchemas("dravenhol", dTools);
const src = await d.callTool({ name: "get_source_info", arguments: { nodeName: "ORD100R" } });
check("get_source_info answers", !src.isError && src.content[0].text === "loadSource:ORD100R", JSON.stringify(src));
await expectError("dravenhol invalid arguments", d.callTool({ name: "get_callers", arguments: {} }), -32602, "missing field `programName`");
await everyTool("dravenhol", d, dTools, dravenholCases);
await d.close();

check("the SDK saw no reply it could not place", clientErrors.length === 0, JSON.stringify(clientErrors).slice(0, 400));
finish();
