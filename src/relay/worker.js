// 中继 Worker：手机通过互联网访问电脑上的 Pallix，而电脑不开放任何入站端口。
// 电脑端带着中继密钥连到 /agent，并保持这一条 WebSocket（代理套接字）。
// 其余每个请求（普通 HTTP 或 WebSocket）都变成代理套接字上一条带编号的流，
// 以 JSON 帧往返，由电脑端自己的本地网页服务回答。谁可以使用应用只由电脑端决定
// （访问令牌、配对与设备审批）；Worker 只核对 /agent 的中继密钥，其余只搬运字节。
//
// Relay Worker: lets a phone reach Pallix on the computer over the internet
// while the computer opens no inbound port. The desktop dials /agent with the
// relay key and keeps that one WebSocket (the agent socket) open. Every other
// request, plain HTTP or WebSocket, becomes one numbered stream on the agent
// socket, carried in JSON frames and answered by the desktop's own local web
// server. Who may use the application is decided on the desktop alone (access
// token, pairing and device approval); the Worker checks nothing but the relay
// key on /agent and otherwise only moves bytes.

const AGENT_PATH = "/agent";
const HEAD_TIMEOUT_MS = 30000;
const PLAIN_TEXT = { "content-type": "text/plain; charset=utf-8" };
const NOT_CONNECTED =
  "Pallix 桌面端未连接到中继。请在电脑上打开 Pallix → 设置 → 远程访问 → 外网访问，启动中转。";
const DROPPED_HEADERS = ["host", "cf-connecting-ip", "cf-ray", "upgrade", "connection"];
const DROPPED_SOCKET_HEADERS = [
  ...DROPPED_HEADERS,
  "sec-websocket-key",
  "sec-websocket-version",
  "sec-websocket-extensions",
];
// Statuses whose response the runtime refuses a body for.
const NULL_BODY_STATUSES = [101, 204, 205, 304];

const encoder = new TextEncoder();
const decoder = new TextDecoder();

function base64FromBytes(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

function bytesFromBase64(text) {
  if (typeof text !== "string") throw new TypeError("b64 is not a string");
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function joinBytes(parts) {
  const whole = new Uint8Array(parts.reduce((n, p) => n + p.byteLength, 0));
  let at = 0;
  for (const p of parts) {
    whole.set(p, at);
    at += p.byteLength;
  }
  return whole;
}

// The same answer as plain equality, without telling by its time how much of
// the key was right.
function keyMatches(given, expected) {
  const a = encoder.encode(given);
  const b = encoder.encode(expected);
  if (a.byteLength !== b.byteLength) {
    crypto.subtle.timingSafeEqual(b, b);
    return false;
  }
  return crypto.subtle.timingSafeEqual(a, b);
}

function headerMap(headers, dropped) {
  const map = {};
  for (const [name, value] of headers) {
    if (!dropped.includes(name.toLowerCase())) map[name] = value;
  }
  return map;
}

function pathOf(url) {
  return url.pathname + url.search;
}

export class Relay {
  constructor(state, env) {
    this.state = state;
    this.env = env;
    this.agent = null;
    this.nextId = 1;
    this.streams = new Map();
  }

  async fetch(request) {
    const url = new URL(request.url);
    if (url.pathname === AGENT_PATH) return this.attach(request);
    if (!this.agent || this.agent.readyState !== WebSocket.OPEN) {
      return new Response(NOT_CONNECTED, { status: 503, headers: PLAIN_TEXT });
    }
    if (request.headers.get("Upgrade") === "websocket") return this.tunnelSocket(request, url);
    return this.tunnelHttp(request, url);
  }

  attach(request) {
    if (request.headers.get("Upgrade") !== "websocket") {
      return new Response("expected a websocket", { status: 426 });
    }
    const [client, server] = Object.values(new WebSocketPair());
    server.accept();
    const old = this.agent;
    if (old) {
      try {
        old.close(1012, "replaced by a new agent connection");
      } catch {}
    }
    this.agent = server;
    // Streams of the replaced socket end as if it had closed: the new desktop
    // connection knows none of them.
    if (old) this.endStreams();
    server.addEventListener("message", (event) => this.onAgentFrame(event.data));
    const gone = () => {
      // The closing handshake is answered, so the desktop is not kept waiting.
      try {
        server.close();
      } catch {}
      if (this.agent !== server) return;
      this.agent = null;
      this.endStreams();
    };
    server.addEventListener("close", gone);
    server.addEventListener("error", gone);
    return new Response(null, { status: 101, webSocket: client });
  }

  endStreams() {
    const handlers = [...this.streams.values()];
    this.streams.clear();
    for (const handler of handlers) {
      try {
        handler("close", {});
      } catch {}
    }
  }

  send(frame) {
    const agent = this.agent;
    if (!agent || agent.readyState !== WebSocket.OPEN) return;
    try {
      agent.send(JSON.stringify(frame));
    } catch {}
  }

  // One bad frame (bad JSON, bad base64, a handler that throws) is dropped
  // alone; the instance goes on serving.
  onAgentFrame(raw) {
    try {
      const text = typeof raw === "string" ? raw : decoder.decode(raw);
      const frame = JSON.parse(text);
      if (frame === null || typeof frame !== "object") return;
      const handler = this.streams.get(frame.id);
      if (handler) handler(frame.t, frame);
    } catch {}
  }

  async tunnelHttp(request, url) {
    const id = this.nextId++;
    const body = new Uint8Array(await request.arrayBuffer());
    const headers = headerMap(request.headers, DROPPED_HEADERS);

    let resolveHead;
    let headSettled = false;
    const head = new Promise((resolve) => (resolveHead = resolve));
    const settle = (value) => {
      if (headSettled) return;
      headSettled = true;
      resolveHead(value);
    };

    // The response body: bytes written here stream to the browser as they come.
    const { readable, writable } = new TransformStream();
    const writer = writable.getWriter();
    let bodyClosed = false;
    const closeBody = () => {
      if (bodyClosed) return;
      bodyClosed = true;
      writer.close().catch(() => {});
    };
    const handler = (kind, frame) => {
      if (kind === "head") {
        settle({ status: frame.status, headers: frame.headers ?? {} });
      } else if (kind === "data") {
        const bytes = bytesFromBase64(frame.b64);
        if (!bodyClosed) writer.write(bytes).catch(() => {});
      } else if (kind === "close" || kind === "error") {
        this.streams.delete(id);
        settle({ status: 502, headers: PLAIN_TEXT });
        closeBody();
      }
    };
    // The browser abandoning the response cancels the body.
    writer.closed.catch(() => {
      bodyClosed = true;
      if (this.streams.get(id) !== handler) return;
      this.streams.delete(id);
      this.send({ t: "close", id });
    });
    this.streams.set(id, handler);

    this.send({ t: "open", id, method: request.method, path: pathOf(url), headers });
    if (body.byteLength > 0) this.send({ t: "body", id, b64: base64FromBytes(body) });
    this.send({ t: "end", id });

    let timer;
    const timedOut = new Promise((resolve) => {
      timer = setTimeout(() => resolve(null), HEAD_TIMEOUT_MS);
    });
    const got = await Promise.race([head, timedOut]);
    clearTimeout(timer);
    if (got === null) {
      settle(null);
      if (this.streams.get(id) === handler) this.streams.delete(id);
      this.send({ t: "close", id });
      closeBody();
      return new Response(null, { status: 504, headers: PLAIN_TEXT });
    }
    const nullBody = NULL_BODY_STATUSES.includes(got.status);
    if (nullBody) closeBody();
    try {
      return new Response(nullBody ? null : readable, { status: got.status, headers: got.headers });
    } catch {
      // A head the runtime cannot answer with (a status out of range, a bad
      // header) ends the stream as a failed one.
      if (this.streams.get(id) === handler) {
        this.streams.delete(id);
        this.send({ t: "close", id });
      }
      closeBody();
      return new Response(null, { status: 502, headers: PLAIN_TEXT });
    }
  }

  tunnelSocket(request, url) {
    const id = this.nextId++;
    const [client, server] = Object.values(new WebSocketPair());
    server.accept();
    const headers = headerMap(request.headers, DROPPED_SOCKET_HEADERS);
    // A desktop message too large for one agent-socket message comes in
    // pieces marked `more`, up to the last one without it; text is decoded as
    // it comes, so a character cut between two pieces is joined again.
    let pieces = null;
    const handler = (kind, frame) => {
      if (kind === "data") {
        const bytes = bytesFromBase64(frame.b64);
        const binary = frame.text === false;
        if (frame.more === true || pieces) {
          pieces ??= { binary, parts: [], text: binary ? null : new TextDecoder() };
          if (pieces.text) pieces.parts.push(pieces.text.decode(bytes, { stream: frame.more === true }));
          else pieces.parts.push(bytes);
          if (frame.more === true) return;
        }
        let message;
        if (pieces) {
          message = pieces.text ? pieces.parts.join("") : joinBytes(pieces.parts);
          pieces = null;
        } else {
          message = binary ? bytes : decoder.decode(bytes);
        }
        try {
          server.send(message);
        } catch {}
      } else if (kind === "close" || kind === "error") {
        pieces = null;
        this.streams.delete(id);
        try {
          server.close(1012, "relay stream closed");
        } catch {}
      }
    };
    this.streams.set(id, handler);
    this.send({ t: "open", id, ws: true, path: pathOf(url), headers });
    server.addEventListener("message", (event) => {
      if (this.streams.get(id) !== handler) return;
      const text = typeof event.data === "string";
      const bytes = text ? encoder.encode(event.data) : new Uint8Array(event.data);
      this.send({ t: "data", id, b64: base64FromBytes(bytes), text });
    });
    const closed = () => {
      if (this.streams.get(id) === handler) {
        this.streams.delete(id);
        this.send({ t: "close", id });
      }
      try {
        server.close();
      } catch {}
    };
    server.addEventListener("close", closed);
    server.addEventListener("error", closed);
    return new Response(null, { status: 101, webSocket: client });
  }
}

export default {
  async fetch(request, env) {
    const key = env.RELAY_KEY;
    if (typeof key !== "string" || key === "") {
      return new Response("relay key is not configured", { status: 500 });
    }
    const url = new URL(request.url);
    if (url.pathname === AGENT_PATH) {
      const given = url.searchParams.get("key");
      if (given === null || !keyMatches(given, key)) return new Response("forbidden", { status: 403 });
    }
    const relay = env.RELAY.get(env.RELAY.idFromName(key));
    return relay.fetch(request);
  },
};
