// The terminal benchmark's outside client, on the ws package the tests pin:
//   node terminal_client.mjs <node_modules> <port> <token> <file> [--parse]
// Opens the main window's channel and prints {"ready":true}; then reads steps
// on standard input, one a line: "open" opens a terminal and prints
// {"opened":true}; "go" has it (one opened first if none is) `cat` the file,
// reads events until the marker echoed after it and prints that round's
// {"seconds":s,"frames":n,"bytes":b}, its shell left waiting for a line;
// "close" closes it and prints {"closed":true}. With --parse each event is
// read as a page reads it (JSON.parse of every message).
import { createRequire } from "node:module";
import readline from "node:readline";

const [modules, port, token, file, ...flags] = process.argv.slice(2);
const require = createRequire(modules.endsWith("/") ? modules : modules + "/");
const WebSocket = require("ws");
const parse = flags.includes("--parse");
const marker = Buffer.from("@@END@@");

const ws = new WebSocket(`ws://localhost:${port}/ipc?label=main&token=${token}`, { perMessageDeflate: false });
let nextId = 1;
const waiting = new Map();
let onData = null;

const call = (cmd, args) =>
  new Promise((resolve) => {
    const id = nextId++;
    waiting.set(id, resolve);
    ws.send(JSON.stringify({ type: "invoke", id, cmd, args }));
  });

ws.on("message", (data) => {
  // Answers are short; everything else here is terminal output.
  if (data.length < 512 && data.includes('"response"')) {
    const frame = JSON.parse(data.toString());
    const resolve = waiting.get(frame.id);
    if (resolve) {
      waiting.delete(frame.id);
      return resolve(frame);
    }
  }
  if (parse) JSON.parse(data.toString());
  if (onData) onData(data);
});

ws.on("error", (e) => {
  process.stderr.write(`terminal client: ${e.message}\n`);
  process.exit(1);
});

let term = null;
let opened = 0;

async function open() {
  term = `outside-${opened++}`;
  await call("terminal_open", { id: term, cwd: "/", cols: 80, rows: 24 });
  process.stdout.write(JSON.stringify({ opened: true }) + "\n");
}

async function round() {
  if (!term) await open();
  const done = new Promise((resolve) => {
    let frames = 0;
    let bytes = 0;
    let tail = Buffer.alloc(0);
    onData = (data) => {
      ++frames;
      bytes += data.length;
      const seen = Buffer.concat([tail, data.subarray(0, Math.min(data.length, marker.length))]);
      if (seen.includes(marker) || data.includes(marker)) return resolve({ frames, bytes });
      tail = data.subarray(Math.max(0, data.length - (marker.length - 1)));
    };
  });
  const start = process.hrtime.bigint();
  // The marker is quoted apart so that the echo of the typed line does not hold it.
  ws.send(JSON.stringify({ type: "invoke", id: nextId++, cmd: "terminal_write",
                           args: { id: term, data: `exec sh -c 'cat ${file}; echo @@E''ND@@; read x'\n` } }));
  const { frames, bytes } = await done;
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  onData = null;
  process.stdout.write(JSON.stringify({ seconds, frames, bytes }) + "\n");
}

async function close() {
  if (term) await call("terminal_close", { id: term });
  term = null;
  process.stdout.write(JSON.stringify({ closed: true }) + "\n");
}

ws.on("open", () => {
  process.stdout.write(JSON.stringify({ ready: true }) + "\n");
  let queue = Promise.resolve();
  const lines = readline.createInterface({ input: process.stdin });
  const steps = { open, go: round, close };
  lines.on("line", (line) => {
    queue = queue.then(steps[line.trim()] ?? round);
  });
  lines.on("close", () => queue.then(() => ws.close()));
});
