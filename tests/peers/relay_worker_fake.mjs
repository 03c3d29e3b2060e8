// A scripted stand-in for the relay Worker's agent socket, on the ws package:
//   node relay_worker_fake.mjs <node_modules> [--no-auto-pong] [--tls CERT KEY]
// Prints one JSON line per event on stdout ({"ev":"listening","port"},
// {"ev":"connection","conn","url","client_port"}, {"ev":"frame","conn","frame"},
// {"ev":"ping","conn"}, {"ev":"closed","conn"}) and takes one JSON command per
// line on stdin, for the newest connection:
//   {"cmd":"send","frame":{...},"binary":bool}   one frame (text unless binary)
//   {"cmd":"send_raw","text":"..."}              a message as it is
//   {"cmd":"junk","bytes":n}                      a text message of n bytes, no frame
//   {"cmd":"data","id":n,"bytes":m}               a "data" frame of m bytes of "x" for stream n
//   {"cmd":"flood","frames":[...],"times":n}     the frames, n times over
//   {"cmd":"pause"} / {"cmd":"resume"}            stop / go on reading the socket
//   {"cmd":"take","bytes":n}                      read at least n more bytes of the socket, then stop
//                                                 again; done once they are read
//   {"cmd":"drop"}                                end the TCP connection
//   {"cmd":"refuse","status":n}                   answer later upgrades with n
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import { createRequire } from "node:module";
import readline from "node:readline";

const [modules, ...rest] = process.argv.slice(2);
const require = createRequire(modules.endsWith("/") ? modules : modules + "/");
const { WebSocketServer } = require("ws");
const autoPong = !rest.includes("--no-auto-pong");

const out = (event) => process.stdout.write(JSON.stringify(event) + "\n");
const tls = rest.indexOf("--tls");
const server =
  tls >= 0
    ? https.createServer({ cert: fs.readFileSync(rest[tls + 1]), key: fs.readFileSync(rest[tls + 2]) })
    : http.createServer();
let refuseStatus = 0;
const wss = new WebSocketServer({
  server,
  autoPong,
  maxPayload: 256 * 1024 * 1024,
  verifyClient: (info, done) => (refuseStatus ? done(false, refuseStatus) : done(true)),
});
const conns = [];
server.listen(0, "127.0.0.1", () => out({ ev: "listening", port: server.address().port }));
wss.on("connection", (ws, req) => {
  const conn = conns.length + 1;
  conns.push(ws);
  out({ ev: "connection", conn, url: req.url, client_port: req.socket.remotePort });
  ws.on("message", (data, isBinary) => {
    const text = data.toString("utf8");
    let frame;
    try {
      frame = JSON.parse(text);
    } catch {
      frame = { unparsed: text, binary: isBinary };
    }
    // Big payloads are logged by their decoded size only.
    if (typeof frame.b64 === "string" && frame.b64.length > 1024) {
      frame.bytes = Buffer.from(frame.b64, "base64").length;
      delete frame.b64;
    }
    out({ ev: "frame", conn, frame });
  });
  ws.on("ping", () => out({ ev: "ping", conn }));
  ws.on("close", () => out({ ev: "closed", conn }));
  ws.on("error", () => {});
});

const lines = readline.createInterface({ input: process.stdin });
lines.on("line", (line) => {
  if (!line.trim()) return;
  const c = JSON.parse(line);
  const ws = conns[conns.length - 1];
  switch (c.cmd) {
    case "send":
      ws.send(c.binary ? Buffer.from(JSON.stringify(c.frame)) : JSON.stringify(c.frame), { binary: !!c.binary });
      break;
    case "send_raw":
      ws.send(c.text);
      break;
    case "junk":
      ws.send("x".repeat(c.bytes));
      break;
    case "data":
      ws.send(JSON.stringify({ t: "data", id: c.id, b64: Buffer.alloc(c.bytes, "x").toString("base64") }));
      break;
    case "flood":
      for (let i = 0; i < (c.times ?? 1); i++) for (const f of c.frames) ws.send(JSON.stringify(f));
      break;
    case "pause":
      ws._socket.pause();
      break;
    case "resume":
      ws._socket.resume();
      break;
    case "take": {
      const socket = ws._socket;
      const until = socket.bytesRead + c.bytes;
      const taking = () => {
        if (socket.bytesRead < until) return;
        socket.off("data", taking);
        // After ws's own handling of this chunk, which may resume the socket.
        process.nextTick(() => {
          socket.pause();
          out({ ev: "done", cmd: c.cmd });
        });
      };
      socket.on("data", taking);
      socket.resume();
      return;
    }
    case "drop":
      ws.terminate();
      break;
    case "refuse":
      refuseStatus = c.status;
      break;
  }
  out({ ev: "done", cmd: c.cmd });
});
lines.on("close", () => process.exit(0));
