#!/usr/bin/env python3
"""Scripted QuillNet server for the online client tests, on loopback only.

Usage: quillnet_server.py PB_DIR SCENARIO LOG
  PB_DIR    folder holding quillnet/quillnet_pb2.py (generated from the same schema)
  SCENARIO  JSON file: {"connections": [[action, ...], ...]}, one action list per
            accepted connection in order; further connections are closed at once
  LOG       JSON-lines file: every packet received, and connection events

Prints the bound port on the first line, then serves until killed. The framing here is
written independently of the client's: header '<BHIQ' (type, command, total, id).

Actions (one key each, run in order):
  {"server_info": 1}            server-information packet with that u32 version
  {"server_info": null}         server-information packet without payload
  {"server_info_hex": "..."}    server-information packet with these payload bytes
  {"packet": {"type": t, "cmd": c, "id": i, "hex": "...", "total": n}}
                                any packet; "total" overrides the size field
  {"raw": "..."}                raw bytes (hex)
  {"expect": cmd}               reads one packet and logs it (cmd is only checked)
  {"reply": R}                  replies to the last packet read, with its command and id
  {"notify": N}                 notification: {"kind": k, "msg": [class, fields]} or
                                {"kind": k, "hex": "..."} or {"kind": 17, "push": {...}}
  {"signin": {"login": R, "token": R, "features": R}}
                                expect 0, reply, expect 39, reply, expect 12, reply
                                (each reply defaults to a plain success)
  {"serve": {"<cmd>": R, ...}}  reads and logs packets until the peer closes, replying
                                to the listed commands ("*" for any other command)
  {"sleep": ms}                 waits
  {"drip": true|false}          later sends go out one byte at a time
  {"close": true}               closes the connection (and ends the action list)

A reply R is one of: {"error": e, "msg": [class, fields]} (error byte, then the message
payload), {"error": e} (the error byte alone), {"empty": true} (no payload),
{"hex": "..."} (payload bytes as given), {"error": e, "body_hex": "..."}.
"""
import binascii
import json
import socket
import struct
import sys
import time

HDR = struct.Struct("<BHIQ")

REQUEST_CLASSES = {
    0: "LoginRequest", 8: "FriendCommandRequest", 9: "FriendCommandRequest",
    10: "FriendCommandRequest", 11: "FriendCommandRequest", 40: "SetAppearOfflineRequest",
    100: "ContextStartRequest", 101: "CreateRoomRequest", 102: "JoinRoomRequest",
    103: "LeaveRoomRequest", 104: "SearchRoomRequest", 105: "RequestSignalingInfosRequest",
    106: "ContextStopRequest", 107: "SetUserInfoRequest", 108: "SetRoomDataInternalRequest",
    109: "SetRoomDataExternalRequest", 110: "KickoutRoomMemberRequest",
    111: "GetWorldInfoListRequest", 112: "GetRoomDataExternalListRequest",
    113: "GetUserInfoListRequest", 114: "GetRoomMemberDataExternalListRequest",
    115: "SendRoomMessageRequest",
}


class Connection:
    def __init__(self, sock, index, pb, log):
        self.sock = sock
        self.index = index
        self.pb = pb
        self.log = log
        self.drip = False
        self.last = (0, 0)
        self.open = True

    def record(self, entry):
        entry["conn"] = self.index
        self.log.write(json.dumps(entry) + "\n")
        self.log.flush()

    def send(self, data):
        if self.drip:
            for i in range(len(data)):
                self.sock.sendall(data[i:i + 1])
                time.sleep(0.001)
        else:
            self.sock.sendall(data)

    def packet(self, ptype, cmd, pid, payload=b"", total=None):
        size = HDR.size + len(payload) if total is None else total
        self.send(HDR.pack(ptype, cmd, size, pid) + payload)

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def read_packet(self):
        head = self.recv_exact(HDR.size)
        if head is None:
            self.record({"event": "closed"})
            self.open = False
            return None
        ptype, cmd, total, pid = HDR.unpack(head)
        payload = self.recv_exact(total - HDR.size) if total > HDR.size else b""
        if payload is None:
            self.record({"event": "closed"})
            self.open = False
            return None
        entry = {"type": ptype, "cmd": cmd, "id": pid, "total": total,
                 "hex": binascii.hexlify(payload).decode()}
        entry["msg"] = self.decode(cmd, payload)
        self.record(entry)
        self.last = (cmd, pid)
        return entry

    def decode(self, cmd, payload):
        name = REQUEST_CLASSES.get(cmd)
        if name is None or len(payload) < 4:
            return None
        (count,) = struct.unpack_from("<I", payload, 0)
        if 4 + count != len(payload):
            return {"framing_error": True}
        message = getattr(self.pb, name)()
        try:
            message.ParseFromString(payload[4:])
        except Exception:
            return {"parse_error": True}
        from google.protobuf import json_format
        return json_format.MessageToDict(message, preserving_proto_field_name=True)

    def message_bytes(self, message_spec):
        from google.protobuf import json_format
        name, fields = message_spec
        message = json_format.ParseDict(fields, getattr(self.pb, name)())
        body = message.SerializeToString()
        return struct.pack("<I", len(body)) + body

    def reply_payload(self, r):
        if r is None:
            r = {"error": 0}
        if r.get("empty"):
            return b""
        if "hex" in r:
            return binascii.unhexlify(r["hex"])
        payload = bytes([r.get("error", 0)])
        if "msg" in r:
            payload += self.message_bytes(r["msg"])
        if "body_hex" in r:
            payload += binascii.unhexlify(r["body_hex"])
        return payload

    def reply(self, r):
        cmd, pid = self.last
        self.packet(1, cmd, pid, self.reply_payload(r))

    def notify(self, n):
        kind = n["kind"]
        if "hex" in n:
            payload = binascii.unhexlify(n["hex"])
        elif "push" in n:
            payload = push_payload(n["push"])
        else:
            payload = self.message_bytes(n["msg"])
        self.packet(2, kind, 0, payload)

    def run(self, actions):
        for action in actions:
            if not self.open:
                return
            key, value = next(iter(action.items()))
            if key == "server_info":
                self.packet(3, 0, 0, b"" if value is None else struct.pack("<I", value))
            elif key == "server_info_hex":
                self.packet(3, 0, 0, binascii.unhexlify(value))
            elif key == "packet":
                self.packet(value.get("type", 1), value.get("cmd", 0), value.get("id", 0),
                            binascii.unhexlify(value.get("hex", "")), value.get("total"))
            elif key == "raw":
                self.send(binascii.unhexlify(value))
            elif key == "expect":
                entry = self.read_packet()
                if entry is not None and value is not None and entry["cmd"] != value:
                    self.record({"event": "unexpected", "wanted": value, "got": entry["cmd"]})
            elif key == "reply":
                self.reply(value)
            elif key == "notify":
                self.notify(value)
            elif key == "signin":
                for cmd, name in ((0, "login"), (39, "token"), (12, "features")):
                    if self.read_packet() is None:
                        return
                    self.reply(value.get(name))
            elif key == "serve":
                while self.open:
                    entry = self.read_packet()
                    if entry is None:
                        break
                    r = value.get(str(entry["cmd"]), value.get("*"))
                    if r is not None:
                        self.reply(r)
            elif key == "sleep":
                time.sleep(value / 1000.0)
            elif key == "drip":
                self.drip = bool(value)
            elif key == "close":
                return
            else:
                raise ValueError("unknown action " + key)


def push_payload(p):
    def text(value):
        raw = value.encode("latin-1") if isinstance(value, str) else bytes(value)
        return struct.pack("<I", len(raw)) + raw
    out = text(p.get("service", "")) + struct.pack("<I", p.get("label", 0))
    out += text(p.get("data_type", "")) + text(p.get("data", ""))
    out += text(p.get("from", "")) + text(p.get("to", ""))
    pairs = p.get("pairs", [])
    out += struct.pack("<I", p.get("count", len(pairs)))
    for key, value in pairs:
        out += text(key) + text(value)
    return out


def main():
    pb_dir, scenario_path, log_path = sys.argv[1:4]
    sys.path.insert(0, pb_dir)
    from quillnet import quillnet_pb2
    with open(scenario_path) as f:
        scenario = json.load(f)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    connections = scenario.get("connections", [])
    with open(log_path, "a") as log:
        index = 0
        while True:
            sock, _ = listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = Connection(sock, index, quillnet_pb2, log)
            conn.record({"event": "accepted"})
            try:
                if index < len(connections):
                    conn.run(connections[index])
            except (BrokenPipeError, ConnectionResetError):
                conn.record({"event": "reset"})
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
            conn.record({"event": "done"})
            index += 1


if __name__ == "__main__":
    main()
