#!/usr/bin/env python3
"""A fake chat-presence peer on a Unix socket for the presence tests.

Usage: fake_peer.py SOCKET MODE LOG [LIFETIME_S]
Every frame received is logged as one JSON line {"conn", "op", "payload"}. The peer stops by
itself after LIFETIME_S seconds (default 20).
Modes: ready (answers the handshake with READY and every activity with its nonce), refuse
(answers the handshake with a close frame), ping (pings before answering an activity and logs
the pong), close (sends a close frame instead of the answer), midframe (sends half a frame and
hangs up), error (answers the activity with an ERROR event).
"""
import json
import os
import re
import socket
import struct
import sys
import time

MAX_PAYLOAD = 65536


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(conn):
    header = read_exact(conn, 8)
    if header is None:
        return None
    op, length = struct.unpack("<II", header)
    if length > MAX_PAYLOAD:
        return None
    payload = read_exact(conn, length) if length else b""
    if payload is None:
        return None
    return op, payload.decode("utf-8", "replace")


def send_frame(conn, op, payload):
    data = payload.encode("utf-8")
    conn.sendall(struct.pack("<II", op, len(data)) + data)


def main():
    path, mode, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
    lifetime = float(sys.argv[4]) if len(sys.argv) > 4 else 20.0
    end = time.monotonic() + lifetime
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path + ".tmp")
    # Listening before the socket takes its name: a client that sees the name can connect.
    server.listen(4)
    os.rename(path + ".tmp", path)
    log = open(log_path, "a", buffering=1)
    conn_no = 0
    while time.monotonic() < end:
        server.settimeout(max(0.05, end - time.monotonic()))
        try:
            conn, _ = server.accept()
        except socket.timeout:
            break
        conn_no += 1
        conn.settimeout(max(0.05, end - time.monotonic()))
        try:
            while True:
                frame = read_frame(conn)
                if frame is None:
                    break
                op, payload = frame
                log.write(json.dumps({"conn": conn_no, "op": op, "payload": payload}) + "\n")
                if op == 0:
                    if mode == "refuse":
                        send_frame(conn, 2, '{"code":4000,"message":"Invalid Client ID"}')
                        break
                    send_frame(conn, 1, '{"cmd":"DISPATCH","data":{"v":1},"evt":"READY"}')
                    continue
                if op != 1:
                    continue
                nonce = re.search(r'"nonce":"(\d+)"', payload)
                nonce = nonce.group(1) if nonce else ""
                if mode == "ping":
                    send_frame(conn, 3, '{"ping":7}')
                    pong = read_frame(conn)
                    if pong is None:
                        break
                    log.write(json.dumps({"conn": conn_no, "op": pong[0], "payload": pong[1]}) + "\n")
                elif mode == "close":
                    send_frame(conn, 2, '{"code":1000,"message":"bye"}')
                    break
                elif mode == "midframe":
                    conn.sendall(struct.pack("<II", 1, 100) + b'{"cmd":"SE')
                    break
                evt = '"ERROR"' if mode == "error" else "null"
                # An unrelated frame first: it must be ignored.
                send_frame(conn, 1, '{"cmd":"DISPATCH","evt":"ACTIVITY_JOIN"}')
                send_frame(conn, 1, '{"cmd":"SET_ACTIVITY","data":{},"evt":%s,"nonce":"%s"}' % (evt, nonce))
        except (socket.timeout, OSError):
            pass
        conn.close()
    server.close()
    os.unlink(path)


if __name__ == "__main__":
    main()
