#!/usr/bin/python3
"""Stand-in of an outside host for tests: Google's upload host and a general
HTTP peer, on 127.0.0.1, plain or TLS.

    /usr/bin/python3 upload_host.py [--cert FILE --key FILE] [--parent-pid N]

With --cert and --key it speaks TLS with that certificate chain. Prints
"READY <port>" once it listens, then serves until SIGTERM, or until the
process that started it has ended.

Upload host:
  POST /upload/<anything>  a resumable upload in one request. The request must
        carry exactly "X-Goog-Upload-Command: upload, finalize",
        "X-Goog-Upload-Offset: 0" and a Content-Length that the body matches,
        and no Authorization; a request that breaks this gets 400 with
        {"error": why}. A good one gets the configured answer, by default
        {"file": {"name": "files/<first 12 hex of the body's sha256>",
        "uri": ..., "mimeType": <Content-Type or "">, "sizeBytes": "<n>",
        "state": "ACTIVE", "displayName": "", "expirationTime": ...}}.

General peer:
  GET  /bytes/<n>          n bytes, byte i being i % 251, in 64 KiB writes
        ?stall_after=k     sends k bytes, then nothing until the client goes
        ?length=m          announces Content-Length m instead of n
        ?status=s          answers with status s
  GET  /redirect?to=<url>&status=<302>  a redirect to that address
  GET  /stall              sends the status line and headers, then nothing
  POST, PUT /echo          reads the body (Content-Length or chunked) and
        answers {"size", "sha256", "method", "chunked"}

Control interface (JSON bodies and answers):
  GET  /_test/log     -> {"requests": [{method, path, headers: [[name,
                          value], ...], size, sha256, error}]}
  POST /_test/config  {"status": n, "answer": JSON value, "raw": text,
                       "stall": true (no answer until the client leaves),
                       "count": n} the next count (default: every) upload
                       answers; {} restores the default
  POST /_test/wait    {"requests": n, "timeout": s} blocks until n requests
                       are logged (or the timeout), answers the log
  POST /_test/reset   drops the log and the configuration
"""

import hashlib
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.requests = []
        self.config = {}


STATE = State()
PATTERN = bytes(i % 251 for i in range(251 * 262))  # 65762 bytes, a whole number of periods


def pattern_bytes(start, n):
    """n bytes of the pattern from offset start."""
    out = bytearray()
    off = start % 251
    while len(out) < n:
        take = min(n - len(out), len(PATTERN) - off)
        out += PATTERN[off:off + take]
        off = 0
    return bytes(out)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "uploadhost"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        if not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response_only(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        """The request body as (sha256 hex, size, chunked)."""
        h = hashlib.sha256()
        size = 0
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            while True:
                line = self.rfile.readline().strip()
                n = int(line.split(b";")[0], 16)
                if n == 0:
                    while self.rfile.readline().strip():
                        pass
                    return h.hexdigest(), size, True
                data = self.rfile.read(n)
                self.rfile.readline()
                h.update(data)
                size += len(data)
        n = int(self.headers.get("Content-Length") or 0)
        while size < n:
            data = self.rfile.read(min(1 << 20, n - size))
            if not data:
                break
            h.update(data)
            size += len(data)
        return h.hexdigest(), size, False

    def wait_for_client_end(self):
        """Holds the connection, sending nothing, until the client leaves."""
        self.close_connection = True
        self.wfile.flush()
        try:
            while self.connection.recv(1024):
                pass
        except OSError:
            pass

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def do_PUT(self):
        self.route("PUT")

    def route(self, method):
        url = urlsplit(self.path)
        path = url.path
        q = {k: v[0] for k, v in parse_qs(url.query).items()}
        if path.startswith("/_test/"):
            return self.control(path)
        digest, size, chunked = (None, 0, False)
        if method in ("POST", "PUT"):
            digest, size, chunked = self.read_body()
        entry = {"method": method, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                 "size": size, "sha256": digest, "error": None}
        with STATE.lock:
            STATE.requests.append(entry)
            STATE.changed.notify_all()
        if method == "POST" and path.startswith("/upload/"):
            return self.upload(entry, size, digest)
        if method in ("POST", "PUT") and path == "/echo":
            return self.answer(200, {"size": size, "sha256": digest, "method": method, "chunked": chunked})
        if method == "GET" and path.startswith("/bytes/"):
            return self.bytes(int(path[len("/bytes/"):]), q)
        if method == "GET" and path == "/redirect":
            self.send_response_only(int(q.get("status", 302)))
            self.send_header("Location", q["to"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if method == "GET" and path == "/stall":
            self.send_response_only(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            return self.wait_for_client_end()
        self.answer(404, {"error": "no such path"})

    def bytes(self, n, q):
        stall_after = int(q["stall_after"]) if "stall_after" in q else None
        self.send_response_only(int(q.get("status", 200)))
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", q.get("length", str(n)))
        self.end_headers()
        sent = 0
        limit = n if stall_after is None else min(n, stall_after)
        try:
            while sent < limit:
                take = min(65536, limit - sent)
                self.wfile.write(pattern_bytes(sent, take))
                sent += take
        except OSError:
            self.close_connection = True
            return
        if stall_after is not None:
            self.wait_for_client_end()

    def upload(self, entry, size, digest):
        h = self.headers
        why = None
        if h.get("X-Goog-Upload-Command") != "upload, finalize":
            why = "X-Goog-Upload-Command must be 'upload, finalize'"
        elif h.get("X-Goog-Upload-Offset") != "0":
            why = "X-Goog-Upload-Offset must be 0"
        elif h.get("Content-Length") is None or int(h["Content-Length"]) != size:
            why = "Content-Length must be the body's length"
        elif h.get("Authorization") is not None:
            why = "no Authorization goes to the upload host"
        if why:
            entry["error"] = why
            return self.answer(400, {"error": why})
        with STATE.lock:
            cfg = dict(STATE.config)
            if "count" in STATE.config:
                STATE.config["count"] -= 1
                if STATE.config["count"] <= 0:
                    STATE.config = {}
        if cfg.get("stall"):
            return self.wait_for_client_end()
        if "raw" in cfg:
            return self.answer(cfg.get("status", 200), cfg["raw"], "text/plain")
        if "answer" in cfg:
            return self.answer(cfg.get("status", 200), cfg["answer"])
        name = "files/" + digest[:12]
        self.answer(cfg.get("status", 200), {"file": {
            "name": name, "uri": "https://generativelanguage.googleapis.com/v1beta/" + name,
            "mimeType": h.get("Content-Type") or "", "sizeBytes": str(size), "state": "ACTIVE",
            "displayName": "", "expirationTime": "2030-01-01T00:00:00Z"}})

    def control(self, path):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n > 0 else b""
        try:
            data = json.loads(body) if body else {}
            with STATE.lock:
                if path == "/_test/log":
                    return self.answer(200, {"requests": list(STATE.requests)})
                if path == "/_test/config":
                    STATE.config = data
                    return self.answer(200, {"ok": True})
                if path == "/_test/wait":
                    STATE.changed.wait_for(lambda: len(STATE.requests) >= data["requests"],
                                           timeout=data.get("timeout", 30))
                    return self.answer(200, {"requests": list(STATE.requests)})
                if path == "/_test/reset":
                    STATE.requests = []
                    STATE.config = {}
                    return self.answer(200, {"ok": True})
            raise ValueError("no control " + path)
        except Exception as e:  # a test's mistake: tell it
            self.answer(400, {"error": "%s: %s" % (type(e).__name__, e)})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that refuses the certificate or leaves mid-answer is part
        # of the tests; anything else is printed as usual.
        if isinstance(sys.exc_info()[1], (ssl.SSLError, ConnectionError)):
            return
        super().handle_error(request, client_address)


def end_with_parent(parent_pid):
    def watch():
        while os.getppid() == parent_pid:
            time.sleep(0.2)
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()


def main():
    cert = key = None
    parent_pid = os.getppid()
    args = sys.argv[1:]
    while args:
        a = args.pop(0)
        if a == "--cert":
            cert = args.pop(0)
        elif a == "--key":
            key = args.pop(0)
        elif a == "--parent-pid":
            parent_pid = int(args.pop(0))
        else:
            print("unknown option " + a, file=sys.stderr)
            sys.exit(2)
    end_with_parent(parent_pid)
    httpd = Server(("127.0.0.1", 0), Handler)
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        # The handshake happens on the connection's own thread, so a client
        # that never finishes it cannot hold the accepting thread.
        httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True, do_handshake_on_connect=False)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=httpd.shutdown).start())
    print("READY %d" % httpd.server_address[1], flush=True)
    try:
        httpd.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    httpd.server_close()


if __name__ == "__main__":
    main()
