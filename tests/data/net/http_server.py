#!/usr/bin/env python3
"""Scripted HTTP(S) server for the HTTP library tests, on loopback only.

Usage: http_server.py [--tls CERT KEY] [--log FILE] [--v1-status CODE]
Prints the bound port on the first line, then serves until killed.
  --log FILE                every request as one JSON line, as received: the request line,
                            the header lines in order and the body bytes (hex)
  --v1-status CODE          the answer (empty body) of the web-API routes /v1/... (204)

Paths:
  /status/<code>            answers <code> with the body "status <code>"
  /echo                     answers 200 with a JSON record of the method, path, headers and body
  /redir?status=S&to=L      answers S with Location L
  /chain/<n>                /chain/<n-1> by 302 until 0, which answers 200 "end of chain"
  /slow/<ms>                waits <ms> milliseconds, then answers 200 "slow"
  /gzip                     answers a gzip-compressed text with Content-Encoding gzip
  /bomb/<mib>               answers <mib> MiB of zero bytes gzip-compressed (a few hundred
                            KiB on the wire) with Content-Encoding gzip
  /ten                      answers exactly ten bytes "0123456789"
  /empty                    answers 204 without a body
  .../summon_messenger/...  echoes as /echo; ?place=P adds the host-placement header P
  /v1/...                   answers --v1-status
  /web/...?status=S&code=N&raw=T&header=K:V&size=B&delay=MS
                            a scripted web-API answer: status S (200), after MS
                            milliseconds; body {"error": {"code": N}} with code=N (N as
                            given, so "-12" stays a JSON number), or the text T with raw=T,
                            or B bytes "x" with size=B, else a JSON echo of the request;
                            each header=K:V adds a response header
"""
import binascii
import gzip
import json
import ssl
import sys
import struct
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


LOG_PATH = None
V1_STATUS = 204
BOMBS = {}


def bomb(mib):
    """mib MiB of zero bytes as one gzip member, made once per size. Each MiB is deflated
    from a fresh history (a full flush), so every MiB after the first deflates to the same
    bytes: the member is put together without deflating the whole size."""
    if mib not in BOMBS:
        packer = zlib.compressobj(9, zlib.DEFLATED, -15)
        block = bytes(1 << 20)
        first = packer.compress(block) + packer.flush(zlib.Z_FULL_FLUSH)
        again = packer.compress(block) + packer.flush(zlib.Z_FULL_FLUSH)
        crc = 0
        for _ in range(mib):
            crc = zlib.crc32(block, crc)
        header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"
        trailer = struct.pack("<II", crc, (mib << 20) & 0xFFFFFFFF)
        body = first + again * (mib - 1) if mib > 0 else b""
        BOMBS[mib] = header + body + packer.flush(zlib.Z_FINISH) + trailer
    return BOMBS[mib]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def record(self, body):
        if LOG_PATH is None:
            return
        entry = {"request_line": self.raw_requestline.decode("latin-1").rstrip("\r\n"),
                 "headers": [line.decode("latin-1") if isinstance(line, bytes) else line
                             for line in self.headers.as_string().splitlines() if line],
                 "body_hex": binascii.hexlify(body).decode()}
        with open(LOG_PATH, "a") as log:
            log.write(json.dumps(entry) + "\n")

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", headers=None):
        self.send_response(code)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if code not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and code not in (204, 304):
            self.wfile.write(body)

    def handle_any(self):
        url = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = url.path.strip("/").split("/")
        self.record(body)
        if parts[0] == "v1":
            self.reply(V1_STATUS)
        elif parts[0] == "web":
            self.scripted(url, body)
        elif "summon_messenger" in url.path:
            # The other game's service: echoes like /echo and hands out the placement given
            # in the query as a response header.
            record = {"method": self.command, "path": self.path,
                      "headers": [[k, v] for k, v in self.headers.items()],
                      "body": body.decode("latin-1")}
            extra = {"Content-Type": "application/json"}
            place = parse_qs(url.query).get("place")
            if place:
                extra["X-Quillon-Gravemire-Host-Placement"] = place[0]
            self.reply(200, json.dumps(record).encode(), extra)
        elif parts[0] == "status":
            code = int(parts[1])
            self.reply(code, ("status %d" % code).encode())
        elif parts[0] == "echo":
            record = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("latin-1"),
            }
            self.reply(200, json.dumps(record).encode(), {"Content-Type": "application/json"})
        elif parts[0] == "redir":
            query = parse_qs(url.query)
            self.reply(int(query["status"][0]), b"moved", {"Location": query["to"][0]})
        elif parts[0] == "chain":
            n = int(parts[1])
            if n == 0:
                self.reply(200, b"end of chain")
            else:
                self.reply(302, b"", {"Location": "/chain/%d" % (n - 1)})
        elif parts[0] == "slow":
            time.sleep(int(parts[1]) / 1000.0)
            self.reply(200, b"slow")
        elif parts[0] == "gzip":
            text = b"compressed body " * 64
            self.reply(200, gzip.compress(text), {"Content-Encoding": "gzip"})
        elif parts[0] == "bomb":
            self.reply(200, bomb(int(parts[1])), {"Content-Encoding": "gzip"})
        elif parts[0] == "ten":
            self.reply(200, b"0123456789")
        elif parts[0] == "empty":
            self.reply(204)
        else:
            self.reply(404, b"not found")

    def scripted(self, url, body):
        query = parse_qs(url.query, keep_blank_values=True)
        first = lambda k, d=None: query.get(k, [d])[0]
        delay = int(first("delay", "0"))
        if delay:
            time.sleep(delay / 1000.0)
        headers = {"Content-Type": "application/json"}
        for item in query.get("header", []):
            name, _, value = item.partition(":")
            headers[name] = value
        if first("code") is not None:
            out = ('{"error": {"code": %s, "message": "scripted"}}' % first("code")).encode()
        elif first("raw") is not None:
            out = first("raw").encode("latin-1")
        elif first("size") is not None:
            out = b"x" * int(first("size"))
        else:
            out = json.dumps({"method": self.command, "path": self.path,
                              "headers": [[k, v] for k, v in self.headers.items()],
                              "body": body.decode("latin-1")}).encode()
        self.reply(int(first("status", "200")), out, headers)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_PATCH = handle_any
    do_TRACE = do_CUSTOM = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up early (time-out and abort tests) are expected


def main():
    global LOG_PATH, V1_STATUS
    server = Server(("127.0.0.1", 0), Handler)
    args = sys.argv[1:]
    while args:
        if args[0] == "--tls":
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(args[1], args[2])
            server.socket = context.wrap_socket(server.socket, server_side=True)
            args = args[3:]
        elif args[0] == "--log":
            LOG_PATH = args[1]
            args = args[2:]
        elif args[0] == "--v1-status":
            V1_STATUS = int(args[1])
            args = args[2:]
        else:
            raise SystemExit("unknown argument " + args[0])
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
