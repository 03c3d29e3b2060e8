#!/usr/bin/env python3
"""A small smart-HTTP git server for the tests: git http-backend as CGI behind
basic authentication, on 127.0.0.1 only.

Usage: smart_http_server.py ROOT USER:PASSWORD LOG_FILE [HOLD_DIR]

Prints the port it listens on as its first line.

Every request line ("METHOD path?query user") is appended to LOG_FILE. With
HOLD_DIR, the first authenticated request first opens HOLD_DIR/arrived for
writing and then HOLD_DIR/release for reading (two FIFOs the test made), so the
test knows the request is in and decides when it is answered.
"""
import base64
import http.server
import os
import subprocess
import sys
import threading

ROOT, CREDENTIALS, LOG_FILE = sys.argv[1:4]
HOLD_DIR = sys.argv[4] if len(sys.argv) > 4 else None
held = threading.Lock()
hold_pending = [HOLD_DIR is not None]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))

    def handle_any(self):
        data = self.body()
        user = None
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Basic "):
            given = base64.b64decode(auth[6:]).decode("utf-8", "replace")
            if given == CREDENTIALS:
                user = given.split(":", 1)[0]
        with open(LOG_FILE, "a") as log:
            log.write(f"{self.command} {self.path} {user or '-'}\n")
        if user is None:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="git"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with held:
            if hold_pending[0]:
                hold_pending[0] = False
                with open(os.path.join(HOLD_DIR, "arrived"), "w") as f:
                    f.write(self.path)
                with open(os.path.join(HOLD_DIR, "release")) as f:
                    f.read()
        path, _, query = self.path.partition("?")
        env = dict(os.environ)
        env.update({
            "GIT_PROJECT_ROOT": ROOT, "GIT_HTTP_EXPORT_ALL": "1", "PATH_INFO": path,
            "REQUEST_METHOD": self.command, "QUERY_STRING": query, "REMOTE_USER": user,
            "REMOTE_ADDR": "127.0.0.1", "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(data)), "GIT_PROTOCOL": self.headers.get("Git-Protocol", ""),
        })
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
        out = subprocess.run(["git", "http-backend"], input=data, env=env, capture_output=True).stdout
        head, _, rest = out.partition(b"\r\n\r\n")
        if not _:
            head, _, rest = out.partition(b"\n\n")
        status, headers = 200, []
        for line in head.decode("latin-1").splitlines():
            key, _, value = line.partition(":")
            if key.lower() == "status":
                status = int(value.strip().split()[0])
            elif key:
                headers.append((key, value.strip()))
        self.send_response(status)
        for key, value in headers:
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(rest)))
        self.end_headers()
        self.wfile.write(rest)

    do_GET = handle_any
    do_POST = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
