// Runs the relay Worker in the Worker runtime (miniflare) on loopback:
//   node relay_worker_host.mjs <node_modules> <worker.js> <RELAY_KEY> [<options>]
// <options>, a JSON object, replaces the runtime options it names
// (compatibilityDate, durableObjects, bindings), as a deployment's own
// configuration would set them; its "port" is the port to serve on (a host
// started again after the last one was killed takes the same one).
// Prints {"port":n} once it serves; a line "restart" on stdin starts a fresh
// instance on the same port (nothing survives, as after a redeploy) and
// prints {"restarted":n}; the end of stdin stops it.
import fs from "node:fs";
import { createRequire } from "node:module";
import readline from "node:readline";

const [modules, workerPath, key, given] = process.argv.slice(2);
const require = createRequire(modules.endsWith("/") ? modules : modules + "/");
const { Miniflare } = require("miniflare");
const script = fs.readFileSync(workerPath, "utf8");

const named = given ? JSON.parse(given) : {};
const options = (port) => ({
  modules: true,
  script,
  compatibilityDate: "2025-01-01",
  durableObjects: { RELAY: "Relay" },
  bindings: { RELAY_KEY: key },
  ...named,
  // The runtime would fetch request data from its vendor's endpoint at every
  // start; its placeholders keep it on loopback.
  cf: false,
  host: "127.0.0.1",
  port,
});

let mf = new Miniflare(options(named.port ?? 0));
const port = Number(new URL(await mf.ready).port);
process.stdout.write(JSON.stringify({ port }) + "\n");

const lines = readline.createInterface({ input: process.stdin });
let chain = Promise.resolve();
lines.on("line", (line) => {
  if (line.trim() !== "restart") return;
  chain = chain.then(async () => {
    await mf.dispose();
    mf = new Miniflare(options(port));
    await mf.ready;
    process.stdout.write(JSON.stringify({ restarted: Date.now() }) + "\n");
  });
});
lines.on("close", () => {
  chain.then(() => mf.dispose()).then(() => process.exit(0));
});
