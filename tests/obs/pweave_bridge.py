"""The phone's side of the multipath tunnel in front of Chromium, for end-to-end tests: Chromium's
WebRTC datagrams go to a loopback UDP socket of the bridge, which carries them as P-WEAVE DATA
packets over every live path to the plug-in's receiver, and unwraps what the receiver sends back
over the paths for Chromium. Written from the wire format (16-byte header: "PW", version 1,
type, session, path id, flags, sequence, time stamp; TCP paths frame each packet with a 2-byte
length), like tests/pweave_phone.

    bridge = PWeaveBridge(bond_config)           # from pair_accept's "bond_config"
    bridge.open_udp(0, ip, port); bridge.open_tcp(1, port)   # HELLO / HELLO_ACK on each path
    bridge.chromium_candidate()                  # the remote candidate to give Chromium
    bridge.kill(1)                               # the path dies mid-stream
"""

import select
import socket
import struct
import threading
import time

DATA, HELLO, HELLO_ACK = 1, 2, 3
HEADER = struct.Struct(">2sBBHBBII")
REDUNDANT = 1


def encode(ptype, session, path_id, flags, sequence, timestamp, payload=b""):
    return HEADER.pack(b"PW", 1, ptype, session, path_id, flags, sequence, timestamp) + payload


def decode(data):
    if len(data) < 16:
        return None
    magic, version, ptype, session, path_id, flags, sequence, timestamp = HEADER.unpack_from(data)
    if magic != b"PW" or version != 1:
        return None
    return ptype, session, path_id, flags, sequence, timestamp, data[16:]


class Path:
    def __init__(self, path_id, sock, tcp):
        self.id = path_id
        self.sock = sock
        self.tcp = tcp
        self.stream = b""
        self.alive = True
        self.sent = 0
        self.received = 0

    def send(self, packet):
        try:
            if self.tcp:
                self.sock.sendall(struct.pack(">H", len(packet)) + packet)
            else:
                self.sock.send(packet)
            self.sent += 1
        except OSError:
            pass

    def read(self):
        """Packets that arrived on the path now (non-blocking)."""
        out = []
        try:
            if self.tcp:
                chunk = self.sock.recv(65536)
                if not chunk:
                    self.alive = False
                self.stream += chunk
                while len(self.stream) >= 2:
                    n = struct.unpack_from(">H", self.stream)[0]
                    if len(self.stream) < n + 2:
                        break
                    out.append(self.stream[2:n + 2])
                    self.stream = self.stream[n + 2:]
            else:
                out.append(self.sock.recv(65536))
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            self.alive = False
        self.received += len(out)
        return out


class PWeaveBridge:
    def __init__(self, bond_config):
        self.session = int(bond_config["session_id"])
        self.token = bytes.fromhex(bond_config["auth_token"])
        self.paths = {}
        self.lock = threading.Lock()
        self.local = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.local.bind(("127.0.0.1", 0))
        self.local.setblocking(False)
        self.chromium = None
        self.sequence = 0
        self.to_receiver = 0
        self.to_chromium = 0
        self.stop_flag = threading.Event()
        self.thread = None

    def _hello(self, path, timeout=5):
        stamp = int(time.monotonic() * 1000) & 0xFFFFFFFF | 1
        path.send(encode(HELLO, self.session, path.id, 0, 0, stamp, self.token))
        path.sock.setblocking(False)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            select.select([path.sock], [], [], 0.2)
            for packet in path.read():
                d = decode(packet)
                if d and d[0] == HELLO_ACK and d[1] == self.session and d[2] == path.id and d[5] == stamp \
                        and d[6] == self.token:
                    return True
        return False

    def open_udp(self, path_id, ip, port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.connect((ip, port))
        path = Path(path_id, sock, False)
        ok = self._hello(path)
        if ok:
            self.paths[path_id] = path
        return ok

    def open_tcp(self, path_id, port):
        sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        path = Path(path_id, sock, True)
        ok = self._hello(path)
        if ok:
            self.paths[path_id] = path
        return ok

    def chromium_candidate(self):
        return "candidate:1 1 udp 2130706431 127.0.0.1 %d typ host" % self.local.getsockname()[1]

    def start(self):
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop_flag.is_set():
            with self.lock:
                live = [p for p in self.paths.values() if p.alive]
            ready, _, _ = select.select([self.local] + [p.sock for p in live], [], [], 0.1)
            for s in ready:
                if s is self.local:
                    self._from_chromium()
                    continue
                path = next(p for p in live if p.sock is s)
                for packet in path.read():
                    d = decode(packet)
                    if d and d[0] == DATA and d[1] == self.session and self.chromium:
                        try:
                            self.local.sendto(d[6], self.chromium)
                            self.to_chromium += 1
                        except OSError:
                            pass

    def _from_chromium(self):
        while True:
            try:
                data, addr = self.local.recvfrom(65536)
            except (BlockingIOError, InterruptedError):
                return
            self.chromium = addr
            self.sequence += 1
            stamp = int(time.monotonic() * 1000) & 0xFFFFFFFF
            with self.lock:
                live = [p for p in self.paths.values() if p.alive]
            # Every path carries a copy; the receiver keeps the first of each sequence number.
            for i, path in enumerate(live):
                path.send(encode(DATA, self.session, path.id, REDUNDANT if i else 0, self.sequence, stamp, data))
            self.to_receiver += 1

    def kill(self, path_id):
        """The path dies: nothing more is sent or read on it, its socket closes."""
        with self.lock:
            path = self.paths.get(path_id)
            if path:
                path.alive = False
        if path:
            time.sleep(0.2)  # the loop's select may still hold the socket
            path.sock.close()

    def close(self):
        self.stop_flag.set()
        if self.thread:
            self.thread.join()
        for p in self.paths.values():
            try:
                p.sock.close()
            except OSError:
                pass
        self.local.close()
