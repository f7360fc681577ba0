// A raw MCP peer over a child's standard streams, for checks that the SDK
// cannot make: bytes written as they are, every byte the server writes to
// standard output read back as frames and checked to be a JSON-RPC reply.
// Also the pass/fail tally both check scripts share.
import { spawn } from "node:child_process";

export function makeTally() {
  const tally = { passed: 0, failed: 0 };
  tally.check = (name, ok, detail = "") => {
    if (process.env.MCP_CHECK_TRACE) console.error(`check ${name} ${ok}`);
    if (ok) tally.passed++;
    else { tally.failed++; console.log(`FAIL ${name} ${detail}`); }
  };
  tally.finish = () => {
    console.log(`${tally.passed} passed, ${tally.failed} failed`);
    process.exit(tally.failed === 0 ? 0 : 1);
  };
  return tally;
}

// The longest wait for one reply or for the process to end; a guard against
// a hang, never a measured time.
export const budgetMs = Number(process.env.MCP_CHECK_BUDGET_MS ?? 60000);

// One reply as the MCP client libraries accept it: an object with jsonrpc
// "2.0", an id (string, number or null) and exactly one of result and error,
// an error with an integer code and a text message.
export function isJsonRpcReply(v) {
  if (v === null || typeof v !== "object" || Array.isArray(v) || v.jsonrpc !== "2.0") return false;
  if (!("id" in v) || !(v.id === null || typeof v.id === "string" || typeof v.id === "number")) return false;
  if (("result" in v) === ("error" in v)) return false;
  if ("error" in v) {
    const e = v.error;
    if (e === null || typeof e !== "object" || !Number.isInteger(e.code) || typeof e.message !== "string") return false;
  }
  return true;
}

export class RawPeer {
  constructor(command, { cwd, env }) {
    this.child = spawn(command, [], { cwd, env, stdio: ["pipe", "pipe", "pipe"] });
    this.out = Buffer.alloc(0);
    this.err = "";
    this.frames = [];   // {text, framing, value}
    this.garbage = [];  // what on standard output was no JSON-RPC reply
    this.waiters = [];
    this.exit = null;
    this.child.stdout.on("data", (d) => { this.out = Buffer.concat([this.out, d]); this.parse(); });
    this.child.stderr.on("data", (d) => { this.err += d.toString("utf8"); });
    this.child.stdin.on("error", () => {});
    this.exited = new Promise((resolve) => {
      this.child.on("close", (code, signal) => { this.exit = { code, signal }; this.wake(); resolve(this.exit); });
    });
  }

  parse() {
    for (;;) {
      if (this.out.length === 0) return;
      let text, framing;
      if (this.out.subarray(0, 15).toString("latin1").toLowerCase().startsWith("content-length:")) {
        const end = this.out.indexOf("\r\n\r\n");
        if (end < 0) return;
        const header = this.out.subarray(0, end).toString("latin1");
        const m = /^Content-Length: (\d+)$/.exec(header);
        if (!m) { this.garbage.push(header); this.out = this.out.subarray(end + 4); continue; }
        const n = Number(m[1]);
        if (this.out.length < end + 4 + n) return;
        text = this.out.subarray(end + 4, end + 4 + n).toString("utf8");
        this.out = this.out.subarray(end + 4 + n);
        framing = "content-length";
      } else {
        const nl = this.out.indexOf(0x0a);
        if (nl < 0) return;
        text = this.out.subarray(0, nl).toString("utf8");
        this.out = this.out.subarray(nl + 1);
        framing = "line";
      }
      let value;
      try { value = JSON.parse(text); } catch { value = undefined; }
      if (!isJsonRpcReply(value)) this.garbage.push(text);
      else this.frames.push({ text, framing, value });
      this.wake();
    }
  }

  wake() { for (const w of this.waiters.splice(0)) w(); }

  write(bytes) { this.child.stdin.write(bytes); }
  send(message) { this.write(JSON.stringify(message) + "\n"); }
  sendFramed(message) {
    const body = Buffer.from(JSON.stringify(message), "utf8");
    this.write(Buffer.concat([Buffer.from(`Content-Length: ${body.length}\r\n\r\n`, "latin1"), body]));
  }
  end() { this.child.stdin.end(); }

  // The next reply, or null when the process ended or the budget ran out first.
  async next() {
    const deadline = Date.now() + budgetMs;
    while (this.frames.length === 0 && this.exit === null && Date.now() < deadline) {
      await new Promise((resolve) => {
        const t = setTimeout(resolve, deadline - Date.now());
        this.waiters.push(() => { clearTimeout(t); resolve(); });
      });
    }
    return this.frames.shift() ?? null;
  }

  // The exit once standard input is closed, or null when the budget ran out.
  async endAndWait() {
    this.end();
    const timer = new Promise((resolve) => setTimeout(() => resolve(null), budgetMs).unref());
    const exit = await Promise.race([this.exited, timer]);
    if (exit === null) this.child.kill("SIGKILL");
    return exit;
  }

  async waitExit() {
    const timer = new Promise((resolve) => setTimeout(() => resolve(null), budgetMs).unref());
    const exit = await Promise.race([this.exited, timer]);
    if (exit === null) this.child.kill("SIGKILL");
    return exit;
  }

  lastErrorLine() {
    const lines = this.err.split("\n").filter((l) => l.length > 0);
    return lines[lines.length - 1] ?? "";
  }
}
