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

Room mode: a scenario {"room": {...}} (or {"connections": {"room": {...}}}) instead serves every connection on its own thread
as a small matchmaking server. Each connection gets the server information and signs in
(login, token, features with "matching2" true unless the room options say false), then
commands 100 to 115 work on shared rooms: create and join hand out member ids, join and
leave push room events 0x1101 and 0x1102 (kind 10) to the other members, 115 is relayed
to its targets as a room message (kind 11), 105 answers with the address the UDP side
learned. UDP on the TCP port + 1 takes the 21-byte ping behind the 4-byte virtual-port
header (FF FF FF FF), records the online id's observed source and echoes it back as
6 bytes (address, port) behind the same header. A control port (logged as
{"event": "control", "port": n}) takes JSON lines that change the next reply to a
command: {"cmd": c, "error": e}, {"cmd": c, "truncate": true}, {"cmd": c, "empty": true},
{"cmd": c, "delay_ms": n}, {"cmd": c, "duplicate": true}, {"cmd": c, "wrong_id": true}.
"""
import binascii
import json
import socket
import struct
import sys
import threading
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


class RoomServer:
    """Shared state of room mode; every method runs under `lock`."""

    def __init__(self, pb, log, options, udp_port):
        self.pb = pb
        self.log = log
        self.options = options
        self.udp_port = udp_port
        self.lock = threading.RLock()
        self.log_lock = threading.Lock()
        self.rooms = {}          # room id -> {"members": {mid: conn}, "next": n, "owner": mid}
        self.next_room = 1
        self.endpoints = {}      # npid -> (ip text, port)
        self.overrides = {}      # cmd -> [override, ...]
        self.next_user = 1

    def record(self, entry):
        with self.log_lock:
            self.log.write(json.dumps(entry) + "\n")
            self.log.flush()

    def take_override(self, cmd):
        with self.lock:
            queue = self.overrides.get(cmd)
            if queue:
                return queue.pop(0)
        return None

    def member_msg(self, room_id, mid, conn):
        ip, port = self.endpoints.get(conn.npid, ("", 0))
        room = self.rooms[room_id]
        return self.pb.MatchingRoomMemberData(
            npid=conn.npid, member_id=mid, is_owner=(mid == room["owner"]), addr=ip, port=port,
            join_date=1000 + mid, account_id=conn.account_id, platform=1, nat_type=2,
            flag_attr=0)

    def response(self, room_id, my_mid):
        room = self.rooms[room_id]
        data = self.pb.MatchingRoomDataInternal(
            public_slots=room["slots"], max_slots=room["slots"], server_id=1, world_id=1,
            room_id=room_id, open_public_slots=room["slots"] - len(room["members"]))
        members = [self.member_msg(room_id, mid, c) for mid, c in sorted(room["members"].items())]
        return self.pb.CreateJoinRoomResponse(room_data=data, members=members,
                                              my_member_id=my_mid, owner_member_id=room["owner"])

    def external(self, room_id):
        room = self.rooms[room_id]
        owner = room["members"].get(room["owner"])
        return self.pb.MatchingRoomDataExternal(
            max_slots=room["slots"], member_count=len(room["members"]), server_id=1, world_id=1,
            room_id=room_id, public_slots=room["slots"],
            owner_npid=owner.npid if owner else "")

    def push_event(self, room_id, event, mid, member_conn, skip):
        room = self.rooms.get(room_id)
        if room is None:
            return
        member = self.member_msg(room_id, mid, member_conn) if member_conn else None
        for other_mid, other in room["members"].items():
            if other is skip:
                continue
            msg = self.pb.NotifyRoomEvent(context_id=other.ctx_id, room_id=room_id, event=event,
                                          cause=1)
            if member is not None:
                msg.member.CopyFrom(member)
            other.notify_message(10, msg)


class RoomConnection:
    def __init__(self, sock, index, server):
        self.sock = sock
        self.index = index
        self.server = server
        self.pb = server.pb
        self.send_lock = threading.Lock()
        self.npid = ""
        self.account_id = 0
        self.ctx_id = 1
        self.rooms = {}  # room id -> member id

    def record(self, entry):
        entry["conn"] = self.index
        self.server.record(entry)

    def send_packet(self, ptype, cmd, pid, payload):
        with self.send_lock:
            self.sock.sendall(HDR.pack(ptype, cmd, HDR.size + len(payload), pid) + payload)

    def framed(self, message):
        body = message.SerializeToString()
        return struct.pack("<I", len(body)) + body

    def notify_message(self, kind, message):
        try:
            self.send_packet(2, kind, 0, self.framed(message))
        except OSError:
            pass

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def reply(self, cmd, pid, message=None, error=0):
        payload = bytes([error])
        if message is not None:
            payload += self.framed(message)
        override = self.server.take_override(cmd)
        if override:
            self.record({"event": "override", "cmd": cmd, "override": override})
            if "delay_ms" in override:
                time.sleep(override["delay_ms"] / 1000.0)
            if "error" in override:
                payload = bytes([override["error"]])
            if override.get("truncate"):
                payload = payload[:max(1, len(payload) // 2)]
            if override.get("empty"):
                payload = b""
            if override.get("wrong_id"):
                pid += 1000
        self.send_packet(1, cmd, pid, payload)
        if override and override.get("duplicate"):
            self.send_packet(1, cmd, pid, payload)

    def decode(self, cmd, payload):
        name = REQUEST_CLASSES.get(cmd)
        if name is None or len(payload) < 4:
            return None
        (count,) = struct.unpack_from("<I", payload, 0)
        if 4 + count > len(payload):
            return None
        message = getattr(self.pb, name)()
        message.ParseFromString(payload[4:4 + count])
        return message

    def run(self):
        self.send_packet(3, 0, 0, struct.pack("<I", 1))
        while True:
            head = self.recv_exact(HDR.size)
            if head is None:
                break
            ptype, cmd, total, pid = HDR.unpack(head)
            payload = self.recv_exact(total - HDR.size) if total > HDR.size else b""
            if payload is None:
                break
            self.record({"type": ptype, "cmd": cmd, "id": pid, "total": total,
                         "hex": binascii.hexlify(payload).decode()})
            self.handle(cmd, pid, payload)
        self.leave_all()
        self.record({"event": "closed"})

    def leave_all(self):
        s = self.server
        with s.lock:
            for room_id in list(self.rooms):
                self.leave(room_id)

    def leave(self, room_id):
        s = self.server
        mid = self.rooms.pop(room_id, None)
        room = s.rooms.get(room_id)
        if mid is None or room is None:
            return
        room["members"].pop(mid, None)
        s.push_event(room_id, 0x1102, mid, self, self)
        if not room["members"]:
            del s.rooms[room_id]
        elif room["owner"] == mid:
            room["owner"] = min(room["members"])

    def handle(self, cmd, pid, payload):
        s = self.server
        pb = self.pb
        if cmd == 0:
            login = pb.LoginRequest()
            if len(payload) >= 4:
                login.ParseFromString(payload[4:])
            with s.lock:
                self.npid = login.npid
                self.account_id = 1000 + s.next_user
                s.next_user += 1
            self.reply(cmd, pid, pb.LoginReply(user_id=self.account_id))
        elif cmd == 39:
            self.reply(cmd, pid, pb.GetTokenReply(token="tok-room", account_id=self.account_id,
                                                  npid=self.npid))
        elif cmd == 12:
            enabled = s.options.get("matching2", True)
            self.reply(cmd, pid, pb.ServerFeaturesReply(matching2_enabled=enabled))
        elif cmd in (100, 106):
            request = self.decode(cmd, payload)
            if request is not None and cmd == 100:
                self.ctx_id = request.context_id
            self.reply(cmd, pid)
        elif cmd == 101:
            request = self.decode(cmd, payload)
            with s.lock:
                room_id = s.next_room
                s.next_room += 1
                slots = request.max_slots if request is not None and request.max_slots else 4
                s.rooms[room_id] = {"members": {1: self}, "next": 2, "owner": 1, "slots": slots}
                self.rooms[room_id] = 1
                response = s.response(room_id, 1)
            self.reply(cmd, pid, pb.CreateRoomReply(response=response))
        elif cmd == 102:
            request = self.decode(cmd, payload)
            with s.lock:
                room = s.rooms.get(request.room_id) if request is not None else None
                if room is None:
                    self.reply(cmd, pid, error=2)
                    return
                mid = room["next"]
                room["next"] += 1
                room["members"][mid] = self
                self.rooms[request.room_id] = mid
                s.push_event(request.room_id, 0x1101, mid, self, self)
                response = s.response(request.room_id, mid)
            self.reply(cmd, pid, pb.JoinRoomReply(response=response))
        elif cmd == 103:
            request = self.decode(cmd, payload)
            room_id = request.room_id if request is not None else 0
            with s.lock:
                self.leave(room_id)
            self.reply(cmd, pid, pb.LeaveRoomReply(room_id=room_id))
        elif cmd == 104:
            with s.lock:
                rooms = [s.external(r) for r in sorted(s.rooms)]
            self.reply(cmd, pid, pb.SearchRoomReply(rooms=rooms, start_index=1, total=len(rooms),
                                                    result_count=len(rooms)))
        elif cmd == 105:
            request = self.decode(cmd, payload)
            with s.lock:
                endpoint = s.endpoints.get(request.target_npid if request else "")
            if endpoint is None:
                self.reply(cmd, pid, error=1)
            else:
                self.reply(cmd, pid, pb.RequestSignalingInfosReply(
                    target_npid=request.target_npid, target_ip=endpoint[0],
                    target_port=endpoint[1]))
        elif cmd == 111:
            self.reply(cmd, pid, pb.GetWorldInfoListReply(worlds=[pb.MatchingWorld(
                world_id=1, room_count=len(s.rooms))]))
        elif cmd == 112:
            request = self.decode(cmd, payload)
            with s.lock:
                rooms = [s.external(r) for r in request.room_ids if r in s.rooms]
            self.reply(cmd, pid, pb.GetRoomDataExternalListReply(rooms=rooms))
        elif cmd == 113:
            request = self.decode(cmd, payload)
            users = [pb.MatchingUserInfo(npid=n) for n in (request.npids if request else [])]
            self.reply(cmd, pid, pb.GetUserInfoListReply(users=users))
        elif cmd == 114:
            request = self.decode(cmd, payload)
            with s.lock:
                room = s.rooms.get(request.room_id if request else 0, {"members": {}})
                members = [pb.MatchingRoomMemberDataExternal(npid=c.npid, join_date=1000 + m)
                           for m, c in sorted(room["members"].items())]
            self.reply(cmd, pid, pb.GetRoomMemberDataExternalListReply(members=members))
        elif cmd == 115:
            request = self.decode(cmd, payload)
            with s.lock:
                room = s.rooms.get(request.room_id) if request is not None else None
                if room is not None and request.room_id in self.rooms:
                    src = self.rooms[request.room_id]
                    for mid, other in room["members"].items():
                        if other is self:
                            continue
                        if request.cast_type in (2, 3) and mid not in request.dst_member_ids:
                            continue
                        other.notify_message(11, pb.NotifyRoomMessage(
                            context_id=other.ctx_id, room_id=request.room_id, src_member_id=src,
                            cast_type=request.cast_type, dst_member_ids=request.dst_member_ids,
                            src_npid=self.npid, src_account_id=self.account_id,
                            message=request.message))
            self.reply(cmd, pid, pb.SendRoomMessageReply())
        else:
            self.reply(cmd, pid)


def room_udp(server, sock):
    while True:
        try:
            data, (ip, port) = sock.recvfrom(2048)
        except OSError:
            return
        if len(data) != 25 or data[:4] != b"\xff\xff\xff\xff" or data[4] != 1:
            server.record({"event": "udp_dropped", "size": len(data)})
            continue
        npid = data[5:21].split(b"\0", 1)[0].decode("latin-1")
        with server.lock:
            server.endpoints[npid] = (ip, port)
        server.record({"event": "stun", "npid": npid, "ip": ip, "port": port})
        echo = b"\xff\xff\xff\xff" + socket.inet_aton(ip) + struct.pack(">H", port)
        sock.sendto(echo, (ip, port))


def room_control(server, listener):
    while True:
        sock, _ = listener.accept()
        reader = sock.makefile("r")
        for line in reader:
            line = line.strip()
            if not line:
                continue
            change = json.loads(line)
            with server.lock:
                server.overrides.setdefault(change["cmd"], []).append(change)
            server.record({"event": "control_change", "change": change})
            sock.sendall(b"ok\n")
        sock.close()


def run_room(pb, log, options):
    while True:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        port = listener.getsockname()[1]
        if port == 65535:
            listener.close()
            continue
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            udp.bind(("127.0.0.1", port + 1))
        except OSError:
            listener.close()
            udp.close()
            continue
        break
    listener.listen(16)
    control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    control.bind(("127.0.0.1", 0))
    control.listen(4)
    server = RoomServer(pb, log, options, port + 1)
    server.record({"event": "control", "port": control.getsockname()[1]})
    print(port, flush=True)
    threading.Thread(target=room_udp, args=(server, udp), daemon=True).start()
    threading.Thread(target=room_control, args=(server, control), daemon=True).start()
    index = 0
    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = RoomConnection(sock, index, server)
        conn.record({"event": "accepted"})

        def serve(c=conn, sk=sock):
            try:
                c.run()
            except (BrokenPipeError, ConnectionResetError, OSError):
                c.record({"event": "reset"})
                with c.server.lock:
                    for room_id in list(c.rooms):
                        c.leave(room_id)
            sk.close()

        threading.Thread(target=serve, daemon=True).start()
        index += 1


def main():
    pb_dir, scenario_path, log_path = sys.argv[1:4]
    sys.path.insert(0, pb_dir)
    from quillnet import quillnet_pb2
    with open(scenario_path) as f:
        scenario = json.load(f)
    room = scenario.get("room")
    if room is None and isinstance(scenario.get("connections"), dict):
        room = scenario["connections"].get("room")
    if room is not None:
        with open(log_path, "a") as log:
            run_room(quillnet_pb2, log, room)
        return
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
