// What the environment manager's page checks share: the tally of their
// checks, and a client of the ws package whose messages are queued to be
// read in order.

// check(name, ok, detail) counts a check and prints "FAIL <name> <detail>"
// for a failed one; finish() prints "N passed, M failed" and ends the
// process, with status 1 when a check failed.
export function tally() {
  let passed = 0, failed = 0;
  return {
    check(name, ok, detail = "") {
      if (ok) passed++;
      else { failed++; console.log(`FAIL ${name} ${detail}`); }
    },
    finish() {
      console.log(`${passed} passed, ${failed} failed`);
      process.exit(failed === 0 ? 0 : 1);
    },
  };
}

// Opens a WebSocket: resolves once it is open, rejects with "status N" when
// the upgrade is refused. ws.next(ms) gives the next message (a text as a
// string, a binary message as a Buffer), rejecting after `ms` (`wait` unless
// given); ws.closed resolves with the close code (ws.closeReason then holds
// the reason).
export function openSocket(WebSocket, url, protocols, options, wait = 10000) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, protocols, options);
    const queue = [], waiters = [];
    ws.on("message", (data, binary) => {
      const m = binary ? data : data.toString();
      if (waiters.length) waiters.shift()(m); else queue.push(m);
    });
    ws.next = (ms = wait) => new Promise((res, rej) => {
      if (queue.length) return res(queue.shift());
      const t = setTimeout(() => rej(new Error("timed out")), ms);
      waiters.push((m) => { clearTimeout(t); res(m); });
    });
    ws.closed = new Promise((res) => ws.on("close", (code, reason) => {
      ws.closeReason = reason.toString();
      res(code);
    }));
    ws.on("open", () => resolve(ws));
    ws.on("error", reject);
    ws.on("unexpected-response", (req, res) => reject(new Error(`status ${res.statusCode}`)));
  });
}
