#!/usr/bin/python3
"""Download peer for tests: the far end of link and tool downloads.

    /usr/bin/python3 download_peer.py --cert leaf.pem --key leaf.key [--parent-pid N]

Prints "READY <port>" once it listens on 127.0.0.1. One port speaks both
plain HTTP and TLS: a connection whose first byte starts a TLS handshake is
wrapped with the given certificate, any other is served as plain HTTP. Tests
point the HTTP client's connect-to map at it for every host name (":443:" and
":80:" entries), so the real host names of Google Drive, Dropbox and the tool
makers all land here. Ends on SIGTERM or when the parent process has ended.

What it serves is set per request target ("/path?query", looked up whole,
then by the path alone) through the control interface:

  POST /_test/route  {"target": "/x", ...spec}   adds or replaces a route
  POST /_test/reset                               drops routes and the log
  GET  /_test/log    -> {"requests": [{"method", "target", "host", "scheme",
                          "headers": {lower-case name: value}, "body"}],
                         "stalls": n}
  POST /_test/wait   {"stalls": n, "timeout": s}  blocks until n stalled
                     answers are being held or were held since the reset
                     (or the timeout), answers the log

A stalled answer counts in "stalls" once all its bytes before the stall are
written and flushed, while it holds the connection.

A spec:
  status         answer status (200; with "location" 302)
  location       a Location header (a redirect)
  body | body_b64 | size
                 the body: a text, base64 bytes, or `size` bytes of the pattern
                 byte(i) = i % 251, so any range of it can be checked
  content_type   (application/octet-stream), etag, last_modified,
  disposition    (Content-Disposition), headers {name: value} extra headers
  ignore_range   answer 200 with the whole body whatever the Range says
  content_range  the Content-Range text of a 206 (else the true one)
  total          the total a true Content-Range names (else the size)
  no_length      no Content-Length: the body ends when the connection closes
  length         the Content-Length to claim (a lie when it is not the size);
                 the connection is closed after the body
  cut_after      close the connection after this many body bytes ...
  cut_times      ... for the first this many requests of the target (all)
  stall_after    send this many body bytes, then send nothing more until
  stall_times    the client gives up (first this many requests; all) or
  stall_seconds  this many seconds have passed (600)
  link_check     answer a link check: {"ok": true, "url": <the sent url>,
                 "way": <way>} unless `json` is given; `token` demands
                 "Authorization: Bearer <token>" (else 401)
  json           an object answered as JSON
Ranges: "bytes=N-" gets 206 with the rest, or 416 ("bytes */size") when N is
at or past the end; an If-Range that is not the strong ETag nor the
Last-Modified of the route gets the whole body with 200.
"""
import argparse
import base64
import json
import os
import re
import select
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
CHANGED = threading.Condition(LOCK)  # notified when STALLS grows
ROUTES = {}
LOG = []
COUNTS = {}
STALLS = 0
BLOCK = bytes(i % 251 for i in range(251 * 4096))


def pattern(start, length):
    """`length` bytes of the pattern from offset `start`."""
    out = bytearray()
    while length > 0:
        s = start % 251
        n = min(length, len(BLOCK) - s)
        out += BLOCK[s:s + n]
        start += n
        length -= n
    return bytes(out)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def do_HEAD(self):
        self.serve("HEAD")

    def answer(self, status, body=b"", headers=None, ctype="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def serve(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        target = self.path
        if target.startswith("/_test/"):
            return self.control(target, body)
        with LOCK:
            LOG.append({
                "method": method, "target": target,
                "host": self.headers.get("Host", ""),
                "scheme": "https" if isinstance(self.connection, ssl.SSLSocket) else "http",
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
            })
            spec = ROUTES.get(target) or ROUTES.get(target.split("?")[0])
            count = COUNTS.get(target, 0) + 1
            COUNTS[target] = count
        if spec is None:
            return self.answer(404, b'{"detail": "no such route"}')
        if spec.get("link_check"):
            return self.link_check(spec, body)
        if "json" in spec:
            return self.answer(spec.get("status", 200), json.dumps(spec["json"]).encode())
        self.send_file(spec, count)

    def link_check(self, spec, body):
        token = spec.get("token")
        if token and self.headers.get("Authorization") != "Bearer " + token:
            return self.answer(401, b'{"detail": "sign in"}')
        try:
            sent = json.loads(body)
        except ValueError:
            sent = {}
        answer = {"ok": True, "url": sent.get("url"), "way": spec.get("way", "share")}
        self.answer(spec.get("status", 200), json.dumps(answer).encode())

    def send_file(self, spec, count):
        global STALLS
        status = spec.get("status", 302 if "location" in spec else 200)
        if "body_b64" in spec:
            data = base64.b64decode(spec["body_b64"])
            size = len(data)
        elif "body" in spec:
            data = spec["body"].encode("utf-8", "surrogateescape")
            size = len(data)
        else:
            data = None
            size = int(spec.get("size", 0))
        etag = spec.get("etag")
        last_modified = spec.get("last_modified")
        start = 0
        headers = []
        rng = self.headers.get("Range")
        if status == 200 and rng and not spec.get("ignore_range"):
            m = re.fullmatch(r"bytes=(\d+)-", rng.strip())
            if_range = self.headers.get("If-Range")
            fresh = (if_range is None or (etag and not etag.startswith("W/") and if_range == etag)
                     or (last_modified and if_range == last_modified))
            if m and fresh:
                first = int(m.group(1))
                total = spec.get("total", size)
                if first >= size:
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % total)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                status = 206
                start = first
                headers.append(("Content-Range", spec.get("content_range",
                                                          "bytes %d-%d/%d" % (first, size - 1, total))))
        self.send_response(status)
        self.send_header("Content-Type", spec.get("content_type", "application/octet-stream"))
        if "location" in spec:
            self.send_header("Location", spec["location"])
        if etag:
            self.send_header("ETag", etag)
        if last_modified:
            self.send_header("Last-Modified", last_modified)
        if "disposition" in spec:
            self.send_header("Content-Disposition", spec["disposition"])
        for k, v in spec.get("headers", {}).items():
            self.send_header(k, v)
        for k, v in headers:
            self.send_header(k, v)
        left = size - start
        if spec.get("no_length") or "length" in spec:
            self.send_header("Connection", "close")
            self.close_connection = True
        if not spec.get("no_length"):
            self.send_header("Content-Length", str(spec.get("length", left)))
        self.end_headers()
        if self.command == "HEAD":
            return
        cut = spec.get("cut_after") if count <= spec.get("cut_times", 1 << 60) else None
        stall = spec.get("stall_after") if count <= spec.get("stall_times", 1 << 60) else None
        limit = left
        for x in (cut, stall):
            if x is not None:
                limit = min(limit, int(x))
        pos = start
        end = start + limit
        while pos < end:
            n = min(1 << 20, end - pos)
            piece = data[pos:pos + n] if data is not None else pattern(pos, n)
            try:
                self.wfile.write(piece)
            except OSError:
                self.close_connection = True
                return
            pos += n
        if stall is not None and limit == int(stall):
            self.wfile.flush()
            with CHANGED:
                STALLS += 1
                CHANGED.notify_all()
            self.wait_for_close(float(spec.get("stall_seconds", 600)))
            self.close_connection = True
            return
        if cut is not None and limit == int(cut) and limit < left:
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def wait_for_close(self, seconds):
        """Sends nothing until the client closes the connection (at most `seconds`)."""
        sock = self.connection
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            r, _, _ = select.select([sock], [], [], 0.5)
            if r:
                try:
                    if not sock.recv(1):
                        return
                except (OSError, ssl.SSLError):
                    return

    def control(self, target, body):
        global ROUTES, LOG, COUNTS, STALLS
        name = target[len("/_test/"):]
        if name in ("log", "wait"):
            with CHANGED:
                if name == "wait":
                    want = json.loads(body)
                    CHANGED.wait_for(lambda: STALLS >= int(want.get("stalls", 0)),
                                     float(want.get("timeout", 120)))
                out = json.dumps({"requests": LOG, "stalls": STALLS}).encode()
            return self.answer(200, out)
        if name == "reset":
            with LOCK:
                ROUTES, LOG, COUNTS, STALLS = {}, [], {}, 0
            return self.answer(200, b"{}")
        if name == "route":
            spec = json.loads(body)
            with LOCK:
                ROUTES[spec["target"]] = spec
                COUNTS.pop(spec["target"], None)
            return self.answer(200, b"{}")
        self.answer(404, b"{}")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    context = None

    def finish_request(self, request, client_address):
        # One port, two schemes: a TLS handshake starts with byte 0x16.
        try:
            request.settimeout(30)
            first = request.recv(1, socket.MSG_PEEK)
            request.settimeout(None)
            if first == b"\x16" and self.context is not None:
                request = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        super().finish_request(request, client_address)


def watch_parent(pid):
    while True:
        time.sleep(0.5)
        try:
            os.kill(pid, 0)
        except OSError:
            os._exit(0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--parent-pid", type=int, default=os.getppid())
    a = ap.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        server.context = ctx
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Thread(target=watch_parent, args=(a.parent_pid,), daemon=True).start()
    print("READY %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
