#!/usr/bin/env python3
"""Sends raw datagrams to a P2P transport the way a stranger on the network could.

Each payload (hex) goes out behind the transport's 4-byte header (source and
destination virtual port 0xFFFF) to 127.0.0.1:PORT from one UDP socket. The script
then listens for answers for a while and prints one JSON line:
{"port": <its own port>, "replies": <datagrams received>, "sent": <datagrams sent>}.
"""

import argparse
import json
import socket
import time


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True, help="the transport's UDP port")
    parser.add_argument("--bind", type=int, default=0, help="the sender's own port")
    parser.add_argument("--listen-ms", type=int, default=300)
    parser.add_argument("payloads", nargs="*", help="hex payloads")
    args = parser.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", args.bind))
    header = b"\xff\xff\xff\xff"
    sent = 0
    for payload in args.payloads:
        sock.sendto(header + bytes.fromhex(payload), ("127.0.0.1", args.port))
        sent += 1
    replies = 0
    deadline = time.monotonic() + args.listen_ms / 1000.0
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            sock.recvfrom(2048)
            replies += 1
        except socket.timeout:
            break
    print(json.dumps({"port": sock.getsockname()[1], "replies": replies, "sent": sent}),
          flush=True)


if __name__ == "__main__":
    main()
