#!/usr/bin/env python3
"""A small UPnP Internet gateway device for the port-mapper tests, on loopback only.

Usage: fake_igd.py LOG [--refuse CODE] [--permanent-only] [--external-ip IP]
Answers SSDP searches on 239.255.255.250:1900 (joined on 127.0.0.1; run it in a private
network namespace whose loopback carries multicast), serves a root description and the
WANIPConnection control URL over HTTP on 127.0.0.1, and logs every SOAP action as one
JSON line to LOG. Prints the HTTP port on the first line, then serves until killed.

  --refuse CODE      AddPortMapping answers with this UPnP error code
  --permanent-only   AddPortMapping with a non-zero lease answers 725
"""
import json
import re
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
DEVICE = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"

ROOT = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>kv8 test gateway</friendlyName>
<UDN>uuid:kv8-test-igd</UDN>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<UDN>uuid:kv8-test-wan</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CommonIfCfg</controlURL>
<eventSubURL>/evt/CommonIfCfg</eventSubURL>
<SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<UDN>uuid:kv8-test-wanconn</UDN>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL>
<SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
"""


def envelope(action, body):
    return ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/'
            'envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%sResponse xmlns:u="%s">%s</u:%sResponse></s:Body></s:Envelope>\r\n'
            % (action, SERVICE, body, action))


def fault(code):
    return ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/'
            'envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>'
            '<detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d'
            '</errorCode><errorDescription>refused</errorDescription></UPnPError></detail>'
            '</s:Fault></s:Body></s:Envelope>\r\n' % code)


class Gateway:
    def __init__(self, log, refuse, permanent_only, external_ip):
        self.log = log
        self.lock = threading.Lock()
        self.refuse = refuse
        self.permanent_only = permanent_only
        self.external_ip = external_ip

    def record(self, entry):
        with self.lock:
            self.log.write(json.dumps(entry) + "\n")
            self.log.flush()


def make_handler(gw):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, code, body, content_type="text/xml; charset=\"utf-8\""):
            data = body.encode()
            self.send_response(code)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/rootDesc.xml":
                self.send(200, ROOT)
            else:
                self.send(404, "")

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("latin-1")
            action = (self.headers.get("SOAPAction") or "").strip('"').split("#")[-1]
            args = dict(re.findall(r"<(New\w+)>([^<]*)</\1>", body))
            gw.record({"action": action, "args": args})
            if action == "GetStatusInfo":
                self.send(200, envelope(action, "<NewConnectionStatus>Connected</NewConnectionStatus>"
                                        "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError>"
                                        "<NewUptime>100</NewUptime>"))
            elif action == "GetExternalIPAddress":
                self.send(200, envelope(action, "<NewExternalIPAddress>%s</NewExternalIPAddress>"
                                        % gw.external_ip))
            elif action == "AddPortMapping":
                if gw.refuse:
                    self.send(500, fault(gw.refuse))
                elif gw.permanent_only and args.get("NewLeaseDuration", "0") != "0":
                    self.send(500, fault(725))
                else:
                    self.send(200, envelope(action, ""))
            elif action == "DeletePortMapping":
                self.send(200, envelope(action, ""))
            else:
                self.send(500, fault(401))
    return Handler


def ssdp(http_port, gw):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 1900))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    socket.inet_aton("239.255.255.250") + socket.inet_aton("127.0.0.1"))
    while True:
        data, peer = sock.recvfrom(4096)
        text = data.decode("latin-1")
        if not text.startswith("M-SEARCH"):
            continue
        match = re.search(r"(?im)^ST:\s*(\S+)", text)
        st = match.group(1) if match else DEVICE
        if "InternetGatewayDevice" not in st and "WANIPConnection" not in st \
                and st not in ("ssdp:all", "upnp:rootdevice"):
            continue
        reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: %s\r\n"
                 "USN: uuid:kv8-test-igd::%s\r\nEXT:\r\nSERVER: kv8/1.0 UPnP/1.1 test/1.0\r\n"
                 "LOCATION: http://127.0.0.1:%d/rootDesc.xml\r\n\r\n" % (st, st, http_port))
        target = ("127.0.0.1", peer[1]) if peer[0] == "0.0.0.0" else peer
        sock.sendto(reply.encode(), target)
        gw.record({"search": st})


def main():
    args = sys.argv[1:]
    log_path = args[0]
    refuse = int(args[args.index("--refuse") + 1]) if "--refuse" in args else 0
    external_ip = args[args.index("--external-ip") + 1] if "--external-ip" in args \
        else "11.22.33.44"
    log = open(log_path, "a")
    gw = Gateway(log, refuse, "--permanent-only" in args, external_ip)
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(gw))
    port = server.server_address[1]
    threading.Thread(target=ssdp, args=(port, gw), daemon=True).start()
    print(port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
