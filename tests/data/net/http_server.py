#!/usr/bin/env python3
"""Scripted HTTP(S) server for the HTTP library tests, on loopback only.

Usage: http_server.py [--tls CERT KEY]
Prints the bound port on the first line, then serves until killed.

Paths:
  /status/<code>            answers <code> with the body "status <code>"
  /echo                     answers 200 with a JSON record of the method, path, headers and body
  /redir?status=S&to=L      answers S with Location L
  /chain/<n>                /chain/<n-1> by 302 until 0, which answers 200 "end of chain"
  /slow/<ms>                waits <ms> milliseconds, then answers 200 "slow"
  /gzip                     answers a gzip-compressed text with Content-Encoding gzip
  /ten                      answers exactly ten bytes "0123456789"
  /empty                    answers 204 without a body
  .../summon_messenger/...  echoes as /echo; ?place=P adds the host-placement header P
"""
import gzip
import json
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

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
        if "summon_messenger" in url.path:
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
        elif parts[0] == "ten":
            self.reply(200, b"0123456789")
        elif parts[0] == "empty":
            self.reply(204)
        else:
            self.reply(404, b"not found")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_PATCH = handle_any
    do_TRACE = do_CUSTOM = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up early (time-out and abort tests) are expected


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
