#!/usr/bin/python3
"""A UPnP Internet Gateway Device for tests: answers SSDP searches on its LAN address, serves a
device description and takes AddPortMapping requests, recording everything it hears as JSON lines."""

import argparse
import http.server
import json
import re
import socket
import struct
import threading

SSDP_GROUP = "239.255.255.250"
IGD = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
SERVICES = {
    "ip": "urn:schemas-upnp-org:service:WANIPConnection:1",
    "ppp": "urn:schemas-upnp-org:service:WANPPPConnection:1",
}
MAX_BODY = 64 * 1024


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--lan-ip", required=True)
    p.add_argument("--http-port", type=int, default=49152)
    p.add_argument("--service", choices=sorted(SERVICES), default="ip")
    p.add_argument("--control", default="/ctl/IPConn", help="control URL as written in the description")
    p.add_argument("--location-header", default="LOCATION")
    p.add_argument("--silent", action="store_true", help="hear searches but never answer")
    p.add_argument("--refuse", default="", help="comma-separated external ports to refuse")
    p.add_argument("--record", required=True)
    p.add_argument("--ready", required=True)
    return p.parse_args()


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8")

    def write(self, entry):
        with self.lock:
            self.file.write(json.dumps(entry) + "\n")
            self.file.flush()


def description(args):
    service = SERVICES[args.service]
    return (
        '<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">'
        "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
        f"<deviceType>{IGD}</deviceType><friendlyName>Test gateway</friendlyName><deviceList><device>"
        "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList><service>"
        "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>"
        "<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>"
        "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
        f"<serviceList><service><serviceType>{service}</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:WANConn1</serviceId>"
        f"<controlURL>{args.control}</controlURL><eventSubURL>/evt/Conn</eventSubURL>"
        "<SCPDURL>/Conn.xml</SCPDURL></service></serviceList></device></deviceList>"
        "</device></deviceList></device></root>"
    ).encode()


def soap_response(service, action, inner=""):
    return (
        '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
        's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
        f'<u:{action}Response xmlns:u="{service}">{inner}</u:{action}Response></s:Body></s:Envelope>'
    ).encode()


def soap_fault(code, text):
    return (
        '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
        's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>'
        "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        f'<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>{code}</errorCode>'
        f"<errorDescription>{text}</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>"
    ).encode()


def make_handler(args, recorder):
    refused = {int(p) for p in args.refuse.split(",") if p}
    service = SERVICES[args.service]
    control_path = args.control if args.control.startswith("/") else "/" + args.control
    if args.control.startswith("http"):
        control_path = "/" + args.control.split("/", 3)[3]

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *unused):
            pass

        def reply(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", 'text/xml; charset="utf-8"')
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            recorder.write({"kind": "get", "path": self.path, "headers": list(self.headers.items())})
            if self.path == "/rootDesc.xml":
                self.reply(200, description(args))
            else:
                self.reply(404, b"")

        def do_POST(self):
            length = min(int(self.headers.get("Content-Length", "0")), MAX_BODY)
            body = self.rfile.read(length).decode("utf-8", "replace")
            recorder.write({"kind": "soap", "path": self.path, "headers": list(self.headers.items()), "body": body})
            if self.path != control_path:
                self.reply(404, b"")
                return
            port = re.search(r"<NewExternalPort>(\d+)</NewExternalPort>", body)
            if port and int(port.group(1)) in refused:
                self.reply(500, soap_fault(718, "ConflictInMappingEntry"))
            else:
                self.reply(200, soap_response(service, "AddPortMapping"))

    return Handler


def ssdp_socket(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 1900))
    membership = struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton(args.lan_ip))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    return sock


def serve_ssdp(sock, args, recorder):
    answer = (
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
        f"ST: {IGD}\r\nUSN: uuid:test-gateway::{IGD}\r\nEXT:\r\nSERVER: Linux/6 UPnP/1.1 TestGateway/1.0\r\n"
        f"{args.location_header}: http://{args.lan_ip}:{args.http_port}/rootDesc.xml\r\n\r\n"
    ).encode()
    while True:
        data, sender = sock.recvfrom(65535)
        recorder.write({"kind": "search", "from": sender[0], "data": data.decode("latin-1")})
        text = data.decode("latin-1").lower()
        if args.silent or not text.startswith("m-search"):
            continue
        if ("st: " + IGD.lower()) in text or "st: ssdp:all" in text:
            sock.sendto(answer, sender)


def main():
    args = parse_args()
    recorder = Recorder(args.record)
    server = http.server.ThreadingHTTPServer((args.lan_ip, args.http_port), make_handler(args, recorder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    ssdp = threading.Thread(target=serve_ssdp, args=(ssdp_socket(args), args, recorder), daemon=True)
    ssdp.start()
    with open(args.ready, "w", encoding="utf-8") as f:
        f.write("ready\n")
    ssdp.join()


if __name__ == "__main__":
    main()
