#!/usr/bin/env python3
"""A scripted streamable-HTTP MCP server on loopback.

Usage: mcp_http_fake.py LOGFILE [HOST]. Prints its port on the first line.
The behaviour is the first path segment (/json/mcp, /sse/mcp, ...); every
request is appended to LOGFILE as one JSON line (method, path, headers, body).
A request for an absolute URL (a proxy's request) is answered like any other.
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

LOG = sys.argv[1]
HOST = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
lock = threading.Lock()


def init_result(mid):
    return {"jsonrpc": "2.0", "id": mid, "result": {
        "protocolVersion": "2025-06-18", "capabilities": {}, "serverInfo": {"name": "http-fake"}}}


def tools_result(mid):
    return {"jsonrpc": "2.0", "id": mid, "result": {"tools": [{"name": "echo"}, {"name": "add"}]}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", ctype="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode()
        path = urlsplit(self.path).path if "://" in self.path else self.path
        with lock, open(LOG, "a") as f:
            f.write(json.dumps({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                                "body": body}) + "\n")
        mode = path.strip("/").split("/")[0]
        msg = json.loads(body)
        method = msg.get("method")
        mid = msg.get("id")
        if method == "initialize":
            if mode == "s404":
                return self.reply(404, b"not here")
            if mode == "s401":
                return self.reply(401)
            if mode == "hold":
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.end_headers()
                self.wfile.write(b"event: message\n")
                self.wfile.flush()
                time.sleep(30)
                return
            if mode == "huge":
                size = 17 * 1024 * 1024
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                chunk = b" " * (1024 * 1024)
                try:
                    for _ in range(17):
                        self.wfile.write(chunk)
                except OSError:
                    pass
                return
            extra = [("mcp-session-id", "sess-42")] if mode in ("json", "session") else []
            if mode == "sse":
                data = b"event: message\ndata: " + json.dumps(init_result(mid)).encode() + b"\n\n"
                return self.reply(200, data, "text/event-stream")
            return self.reply(200, json.dumps(init_result(mid)).encode(), extra=extra)
        if mid is None:  # the initialized notification
            if mode == "note500":
                return self.reply(500, b"boom")
            if mode == "notedrop":
                self.close_connection = True
                self.connection.shutdown(2)
                return
            return self.reply(202)
        if method == "tools/list":
            if mode == "tools401":
                return self.reply(403)
            if mode == "toolserror":
                err = {"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}}
                return self.reply(200, json.dumps(err).encode())
            if mode == "sse":
                data = b"event: message\ndata: " + json.dumps(tools_result(mid)).encode() + b"\n\n"
                return self.reply(200, data, "text/event-stream")
            return self.reply(200, json.dumps(tools_result(mid)).encode())
        self.reply(400)


server = ThreadingHTTPServer((HOST, 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
