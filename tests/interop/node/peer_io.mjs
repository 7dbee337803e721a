// What the Node.js interop peers share: the command line, the one-line
// description texts on standard input and output (base64 of the compact JSON
// {"type","sdp"}), the echo cases an offerer sends, and bounded waits.
// Logs go to standard error; standard output carries only descriptions and
// the final JSON report.

import { createInterface } from "node:readline";

export function parseArgs(argv) {
  const args = { role: null, timeout: 30, lifetime: 120 };
  for (let i = 0; i < argv.length; i++) {
    const value = argv[i + 1];
    switch (argv[i]) {
      case "--role": args.role = value; i++; break;
      case "--timeout": args.timeout = Number(value); i++; break;
      case "--lifetime": args.lifetime = Number(value); i++; break;
      default: throw new Error(`unknown argument ${argv[i]}`);
    }
  }
  if (args.role !== "offer" && args.role !== "answer") throw new Error("--role offer|answer is required");
  if (!(args.timeout > 0) || !(args.lifetime > 0)) throw new Error("--timeout and --lifetime must be positive");
  return args;
}

export function log(...parts) {
  process.stderr.write(`${new Date().toISOString()} ${parts.join(" ")}\n`);
}

export function encodeDescription(type, sdp) {
  return Buffer.from(JSON.stringify({ type, sdp })).toString("base64");
}

export function decodeDescription(line) {
  const value = JSON.parse(Buffer.from(line.trim(), "base64").toString("utf8"));
  if (typeof value.type !== "string" || typeof value.sdp !== "string") throw new Error("not a description");
  return value;
}

// Standard input as lines; nextLine() resolves with null once input ends.
export class LineReader {
  constructor() {
    this.lines = [];
    this.waiters = [];
    this.ended = false;
    const rl = createInterface({ input: process.stdin });
    rl.on("line", (line) => {
      const waiter = this.waiters.shift();
      if (waiter) waiter(line);
      else this.lines.push(line);
    });
    rl.on("close", () => {
      this.ended = true;
      for (const waiter of this.waiters.splice(0)) waiter(null);
    });
  }

  nextLine() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    if (this.ended) return Promise.resolve(null);
    return new Promise((resolve) => this.waiters.push(resolve));
  }
}

export function withTimeout(promise, seconds, what) {
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${seconds} s`)), seconds * 1000);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

export function sleep(seconds) {
  return new Promise((resolve) => setTimeout(resolve, seconds * 1000));
}

// A promise with its resolve function at hand.
export function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

// The messages an offerer sends on the answerer's channel and expects back.
export const ECHO_CASES = {
  binary: Buffer.from([0x00, 0x01, 0x02, 0xff]),
  empty_binary: Buffer.alloc(0),
  mtu_binary: Buffer.from(Array.from({ length: 1200 }, (_, i) => (i * 7 + 1) % 256)),
  max_binary: Buffer.from(Array.from({ length: 2040 }, (_, i) => (i * 13 + 5) % 256)),
};

// Received messages in arrival order, for a sender that waits on each echo.
export class Inbox {
  constructor() {
    this.items = [];
    this.waiters = [];
  }

  push(message) {
    const waiter = this.waiters.shift();
    if (waiter) waiter(message);
    else this.items.push(message);
  }

  next(seconds) {
    if (this.items.length) return Promise.resolve(this.items.shift());
    return new Promise((resolve) => {
      const waiter = (message) => { clearTimeout(timer); resolve(message); };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        resolve(undefined);
      }, seconds * 1000);
      this.waiters.push(waiter);
    });
  }
}

// Sends each case (send(buffer) returns false when the stack put nothing on
// the wire) up to three times and waits ~3 s for it to come back unchanged:
// the channel does not retransmit, so a lost message or echo is allowed.
// A case the stack cannot send is null in `echoed` and named in `unsendable`.
export async function runEchoCases(send, inbox, report) {
  for (const [name, payload] of Object.entries(ECHO_CASES)) {
    let ok = false;
    for (let attempt = 0; attempt < 3 && !ok; attempt++) {
      if (!(await send(payload))) {
        ok = null;
        report.unsendable.push(name);
        log(`${name}: the stack sent nothing for a ${payload.length}-byte message`);
        break;
      }
      const deadline = Date.now() + 3000;
      while (Date.now() < deadline) {
        const back = await inbox.next((deadline - Date.now()) / 1000);
        if (back === undefined) break;
        if (typeof back !== "string" && Buffer.from(back).equals(payload)) {
          ok = true;
          break;
        }
        log(`${name}: ignoring an unexpected ${typeof back === "string" ? "text" : "binary"} message`);
      }
    }
    report.echoed[name] = ok;
    log(`${name} (${payload.length} bytes): ${ok}`);
  }
}

// Prints the report as the last standard output line, then exits.
export function finish(report, status = 0) {
  process.stdout.write(JSON.stringify(report) + "\n", () => process.exit(status));
}

// Ends the process when `seconds` pass, whatever it is waiting on.
export function watchdog(seconds, report) {
  const timer = setTimeout(() => {
    log(`giving up after ${seconds} s`);
    report.error = `gave up after ${seconds} s`;
    finish(report, 2);
  }, seconds * 1000);
  timer.unref();
}
