// The relay Worker in the Worker runtime (miniflare), with ws clients as the
// desktop's agent socket and as a phone's browser socket.
//   node worker.test.mjs <node_modules> <worker.js>
// Exits 77 (skipped) when the pinned packages are missing, unless CI is set.
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import { after, before, describe, test } from "node:test";

const [modules, workerPath] = process.argv.slice(2);
if (!fs.existsSync(`${modules}/miniflare/package.json`)) {
  console.error("miniflare is not installed (scripts/install-deps.sh --npm)");
  process.exit(process.env.CI ? 1 : 77);
}
const require = createRequire(modules.endsWith("/") ? modules : modules + "/");
const { Miniflare } = require("miniflare");
const WebSocket = require("ws");
const script = fs.readFileSync(workerPath, "utf8");
const KEY = "23456789BCDFGHJKLMNPQRSTVWXZ2345";
const PLAIN = "text/plain; charset=utf-8";

function startWorker(key) {
  return new Miniflare({
    modules: true,
    script,
    compatibilityDate: "2025-01-01",
    durableObjects: { RELAY: "Relay" },
    bindings: { RELAY_KEY: key },
    // The runtime's request data from its vendor's endpoint: placeholders,
    // so nothing is fetched beyond loopback.
    cf: false,
    host: "127.0.0.1",
    port: 0,
  });
}

// The desktop end: the frames it got, waits for a frame, sends frames.
class Agent {
  constructor(base) {
    this.frames = [];
    this.waiters = [];
    this.ws = new WebSocket(`${base.replace("http", "ws")}agent?key=${KEY}`);
    this.ws.on("message", (data, binary) => {
      const frame = JSON.parse(data.toString());
      frame.binaryMessage = binary;
      this.frames.push(frame);
      this.waiters = this.waiters.filter((w) => !w());
    });
    this.closed = new Promise((resolve) => this.ws.on("close", (code, reason) => resolve({ code, reason: `${reason}` })));
    this.opened = new Promise((resolve, reject) => {
      this.ws.on("open", resolve);
      this.ws.on("error", reject);
    });
  }
  frame(match) {
    return new Promise((resolve) => {
      const look = () => {
        const found = this.frames.find(match);
        if (found) resolve(found);
        return !!found;
      };
      if (!look()) this.waiters.push(look);
    });
  }
  kinds(id) {
    return this.frames.filter((f) => f.id === id).map((f) => f.t);
  }
  send(frame, binary = false) {
    const text = typeof frame === "string" ? frame : JSON.stringify(frame);
    this.ws.send(binary ? Buffer.from(text) : text, { binary });
  }
  answer(id, status, body, headers = {}) {
    this.send({ t: "head", id, status, headers });
    if (body) this.send({ t: "data", id, b64: Buffer.from(body).toString("base64"), text: null });
    this.send({ t: "close", id });
  }
  async end() {
    this.ws.close();
    await this.closed;
  }
}

function browserSocket(base, path) {
  const ws = new WebSocket(`${base.replace("http", "ws")}${path.slice(1)}`);
  const messages = [];
  ws.on("message", (data, binary) => messages.push({ data: binary ? Buffer.from(data) : data.toString(), binary }));
  const closed = new Promise((resolve) => ws.on("close", (code, reason) => resolve({ code, reason: `${reason}` })));
  const opened = new Promise((resolve, reject) => {
    ws.on("open", resolve);
    ws.on("error", reject);
  });
  return { ws, messages, closed, opened };
}

async function until(check, ms = 5000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (check()) return true;
    await new Promise((r) => setTimeout(r, 10));
  }
  return check();
}

describe("the Worker's own answers", () => {
  test("keys, upgrades and a missing desktop", async () => {
    const empty = startWorker("");
    const emptyBase = (await empty.ready).href;
    for (const path of ["/", "/agent?key=", "/x"]) {
      const r = await fetch(emptyBase + path.slice(1));
      assert.equal(r.status, 500, path);
      assert.equal(await r.text(), "relay key is not configured");
    }
    await empty.dispose();

    const mf = startWorker(KEY);
    const base = (await mf.ready).href;
    const cases = [
      ["agent", 403, "forbidden"],
      [`agent?key=${KEY}x`, 403, "forbidden"],
      [`agent?key=${KEY.slice(1)}`, 403, "forbidden"],
      [`agent?key=${KEY}`, 426, "expected a websocket"],
      ["", 503, "Pallix 桌面端未连接到中继。请在电脑上打开 Pallix → 设置 → 远程访问 → 外网访问，启动中转。"],
      ["some/where?q=1", 503, null],
    ];
    for (const [path, status, text] of cases) {
      const r = await fetch(base + path);
      assert.equal(r.status, status, path);
      const body = await r.text();
      if (text !== null) assert.equal(body, text, path);
      if (status === 503) assert.equal(r.headers.get("content-type"), PLAIN);
    }
    const socket = browserSocket(base, "/ws");
    await assert.rejects(socket.opened);
    await mf.dispose();
  });
});

describe("streams through an attached desktop", () => {
  let mf, base, agent;
  before(async () => {
    mf = startWorker(KEY);
    base = (await mf.ready).href;
    agent = new Agent(base);
    await agent.opened;
  });
  after(async () => {
    await agent.end();
    await mf.dispose();
  });

  test("paths, bodies and heads", async () => {
    const rows = [
      { path: "/a/b?x=1", init: {}, answer: [200, "one", { "x-one": "1" }], want: { status: 200, body: "one" } },
      { path: "/", init: { method: "POST", body: "form=1" }, answer: [201, "", {}], want: { status: 201, body: "" } },
      { path: "/nohead", init: {}, answer: "no-headers", want: { status: 200, body: "x" } },
      { path: "/e", init: {}, answer: "error", want: { status: 502, body: "" } },
      { path: "/204", init: {}, answer: [204, "", {}], want: { status: 204, body: "" } },
      { path: "/304", init: {}, answer: [304, "", { etag: "\"a\"" }], want: { status: 304, body: "" } },
    ];
    for (const row of rows) {
      const pending = fetch(base + row.path.slice(1), { ...row.init, headers: { cookie: "c=1", "x-pallix-via": "relay" } });
      const open = await agent.frame((f) => f.t === "open" && f.path === row.path);
      assert.equal(open.method, row.init.method ?? "GET");
      assert.equal(open.headers.cookie, "c=1");
      assert.equal(open.headers.host, undefined);
      await agent.frame((f) => f.t === "end" && f.id === open.id);
      const kinds = agent.kinds(open.id);
      assert.deepEqual(kinds, row.init.body ? ["open", "body", "end"] : ["open", "end"], row.path);
      if (row.init.body) {
        const body = agent.frames.find((f) => f.t === "body" && f.id === open.id);
        assert.equal(Buffer.from(body.b64, "base64").toString(), row.init.body);
      }
      if (row.answer === "no-headers") {
        agent.send({ t: "head", id: open.id, status: 200 });
        agent.send({ t: "data", id: open.id, b64: "eA==" });
        agent.send({ t: "close", id: open.id });
      } else if (row.answer === "error") {
        agent.send({ t: "error", id: open.id, message: "本机请求失败：x" });
      } else {
        agent.answer(open.id, ...row.answer);
      }
      const r = await pending;
      assert.equal(r.status, row.want.status, row.path);
      assert.equal(await r.text(), row.want.body, row.path);
      if (row.answer === "no-headers") assert.equal(r.headers.get("x-one"), null);
      if (row.answer === "error") assert.equal(r.headers.get("content-type"), PLAIN);
      if (row.path === "/a/b?x=1") assert.equal(r.headers.get("x-one"), "1");
    }
  });

  test("a body streams as its data frames come, bytes before the head first", async () => {
    // Compression would hold the body back until its end.
    const pending = fetch(base + "stream", { headers: { "accept-encoding": "identity" } });
    const open = await agent.frame((f) => f.t === "open" && f.path === "/stream");
    agent.send({ t: "data", id: open.id, b64: Buffer.from("early,").toString("base64") });
    agent.send({ t: "head", id: open.id, status: 200, headers: {} });
    const r = await pending;
    const reader = r.body.getReader();
    const first = await reader.read();
    assert.equal(Buffer.from(first.value).toString(), "early,");
    agent.send({ t: "data", id: open.id, b64: Buffer.from("late").toString("base64") });
    agent.send({ t: "close", id: open.id });
    let rest = "";
    for (let c = await reader.read(); !c.done; c = await reader.read()) rest += Buffer.from(c.value).toString();
    assert.equal(rest, "late");
  });

  test("a bad frame is dropped alone", async () => {
    const pending = fetch(base + "bad");
    const open = await agent.frame((f) => f.t === "open" && f.path === "/bad");
    agent.send("{not json");
    agent.send({ t: "data", id: open.id, b64: "%%%" });
    agent.send({ t: "data", id: open.id });
    agent.send({ t: "head", id: 999999, status: 200 });
    agent.send({ t: "head", id: open.id, status: 200, headers: {} }, true);  // binary carrying a frame
    agent.send({ t: "data", id: open.id, b64: Buffer.from("fine").toString("base64") });
    agent.send({ t: "close", id: open.id });
    const r = await pending;
    assert.equal(await r.text(), "fine");
  });

  test("browser sockets carry text and binary both ways", async () => {
    const phone = browserSocket(base, "/ws?s=1");
    await phone.opened;
    const open = await agent.frame((f) => f.t === "open" && f.ws === true && f.path === "/ws?s=1");
    assert.equal(open.headers["sec-websocket-key"], undefined);
    assert.equal(open.headers["upgrade"], undefined);
    phone.ws.send("hello");
    phone.ws.send(Buffer.from([0, 1, 2]), { binary: true });
    await agent.frame((f) => f.t === "data" && f.id === open.id && f.text === false);
    const data = agent.frames.filter((f) => f.t === "data" && f.id === open.id);
    assert.deepEqual(
      data.map((f) => [Buffer.from(f.b64, "base64").toString("hex"), f.text]),
      [[Buffer.from("hello").toString("hex"), true], ["000102", false]],
    );
    agent.send({ t: "data", id: open.id, b64: Buffer.from("{\"a\":1}").toString("base64") });
    agent.send({ t: "data", id: open.id, b64: Buffer.from("txt").toString("base64"), text: true });
    agent.send({ t: "data", id: open.id, b64: "AAEC", text: false });
    await until(() => phone.messages.length === 3);
    assert.deepEqual(phone.messages[0], { data: "{\"a\":1}", binary: false });
    assert.deepEqual(phone.messages[1], { data: "txt", binary: false });
    assert.equal(phone.messages[2].binary, true);
    assert.equal(phone.messages[2].data.toString("hex"), "000102");
    agent.send({ t: "close", id: open.id });
    assert.deepEqual(await phone.closed, { code: 1012, reason: "relay stream closed" });

    const second = browserSocket(base, "/ws");
    await second.opened;
    const open2 = await agent.frame((f) => f.t === "open" && f.ws === true && f.id > open.id);
    second.ws.close();
    await agent.frame((f) => f.t === "close" && f.id === open2.id);
  });

  test("a message cut into pieces reaches the browser whole", async () => {
    const phone = browserSocket(base, "/ws?pieces=1");
    await phone.opened;
    const open = await agent.frame((f) => f.t === "open" && f.ws === true && f.path === "/ws?pieces=1");
    const piece = (bytes, text, more) => {
      const frame = { t: "data", id: open.id, b64: Buffer.from(bytes).toString("base64"), text };
      if (more) frame.more = true;
      agent.send(frame);
    };
    // A character cut between two pieces, and a piece of another stream's
    // frames in between, change nothing.
    const word = Buffer.from("{\"名\":\"值\"}");
    piece(word.subarray(0, 4), true, true);
    agent.send({ t: "data", id: 999999, b64: "AAAA", text: true });
    piece(word.subarray(4, 9), true, true);
    piece(word.subarray(9), true, false);
    piece([9, 8], false, true);
    piece([7], false, false);
    piece(Buffer.from("after"), true, false);
    await until(() => phone.messages.length === 3);
    assert.deepEqual(phone.messages[0], { data: "{\"名\":\"值\"}", binary: false });
    assert.equal(phone.messages[1].binary, true);
    assert.equal(phone.messages[1].data.toString("hex"), "090807");
    assert.deepEqual(phone.messages[2], { data: "after", binary: false });
    // Pieces left hanging when the stream ends go with it.
    piece(Buffer.from("lost"), true, true);
    agent.send({ t: "close", id: open.id });
    assert.deepEqual(await phone.closed, { code: 1012, reason: "relay stream closed" });
    assert.equal(phone.messages.length, 3);
  });

  test("no head in 30 seconds is a 504 and later frames are dropped", { timeout: 45000 }, async () => {
    const started = Date.now();
    const pending = fetch(base + "slow");
    const open = await agent.frame((f) => f.t === "open" && f.path === "/slow");
    const r = await pending;
    assert.equal(r.status, 504);
    assert.equal(r.headers.get("content-type"), PLAIN);
    assert.equal(await r.text(), "");
    assert.ok(Date.now() - started >= 29000);
    await agent.frame((f) => f.t === "close" && f.id === open.id);
    agent.answer(open.id, 200, "late");
    const next = fetch(base + "after");
    const open2 = await agent.frame((f) => f.t === "open" && f.path === "/after");
    assert.equal(open2.id, open.id + 1);
    agent.answer(open2.id, 200, "ok");
    assert.equal(await (await next).text(), "ok");
  });
});

describe("the agent socket's end and replacement", () => {
  test("an agent that closes ends what it carried", async () => {
    const mf = startWorker(KEY);
    const base = (await mf.ready).href;
    const agent = new Agent(base);
    await agent.opened;
    const waiting = fetch(base + "wait");
    const streaming = fetch(base + "streaming");
    const phone = browserSocket(base, "/ws");
    await phone.opened;
    await agent.frame((f) => f.t === "open" && f.path === "/wait");
    const s = await agent.frame((f) => f.t === "open" && f.path === "/streaming");
    await agent.frame((f) => f.t === "open" && f.ws === true);
    agent.send({ t: "head", id: s.id, status: 200, headers: {} });
    agent.send({ t: "data", id: s.id, b64: Buffer.from("part").toString("base64") });
    const streamed = await streaming;
    await agent.end();
    assert.equal((await waiting).status, 502);
    assert.equal(await streamed.text(), "part");
    assert.deepEqual(await phone.closed, { code: 1012, reason: "relay stream closed" });
    assert.equal((await fetch(base)).status, 503);
    await mf.dispose();
  });

  test("a new agent replaces the old one, whose close then clears nothing", async () => {
    const mf = startWorker(KEY);
    const base = (await mf.ready).href;
    const first = new Agent(base);
    await first.opened;
    const old = fetch(base + "old");
    await first.frame((f) => f.t === "open" && f.path === "/old");
    const second = new Agent(base);
    await second.opened;
    assert.deepEqual(await first.closed, { code: 1012, reason: "replaced by a new agent connection" });
    assert.equal((await old).status, 502);  // the replaced socket's streams end with it
    const fresh = fetch(base + "new");
    const open = await second.frame((f) => f.t === "open" && f.path === "/new");
    await new Promise((r) => setTimeout(r, 200));
    second.answer(open.id, 200, "served");
    const r = await fresh;
    assert.equal(r.status, 200);
    assert.equal(await r.text(), "served");
    await second.end();
    await mf.dispose();
  });
});
