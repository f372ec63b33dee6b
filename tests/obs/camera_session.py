"""The peers around a camera source in real OBS, for end-to-end tests:

    cp = ControlPlane(tests_dir)            # tests/control_plane/control_plane.py on loopback
    tokens = cp.issue_tokens()
    write_vault(vault_writer, obs, cp.url, tokens)   # OBS starts signed in against it
    probe = Probe(obs.work + "/probe")      # tests/obs/probe read-back and commands
    phone = PhoneSignaling(tests_dir, cp.url)        # tests/control_plane/phone.py
    camera = ChromiumCamera(tests_dir)      # tests/phone/phone_driver.mjs (fake camera + mic)
    pair_and_stream(phone, camera, channel_code)

Everything listens on and talks to 127.0.0.1 only; run inside a network namespace.
"""

import json
import os
import queue
import subprocess
import sys
import threading
import time
import urllib.request


def wait_until(predicate, timeout, step=0.1):
    """predicate's first truthy result, or None once timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(step)


class LineProcess:
    """A child speaking JSON lines: commands on its standard input, events on its output."""

    def __init__(self, argv, log_path, cwd=None):
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                     cwd=cwd, text=True, bufsize=1)
        self.events = queue.Queue()
        self.seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.log.write("< " + line)
            self.log.flush()
            try:
                self.events.put(json.loads(line))
            except ValueError:
                pass
        self.events.put(None)

    def send(self, obj):
        text = json.dumps(obj)
        self.log.write("> " + text[:300] + "\n")
        self.log.flush()
        try:
            self.proc.stdin.write(text + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def next(self, match, timeout):
        """The next event for which match(event) holds (others are kept in .seen), or None."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                return None
            if event is None:
                self.events.put(None)
                return None
            self.seen.append(event)
            if match(event):
                return event

    def drain(self):
        """Events that arrived since the last call, without waiting."""
        out = []
        while True:
            try:
                event = self.events.get_nowait()
            except queue.Empty:
                return out
            if event is None:
                self.events.put(None)
                return out
            self.seen.append(event)
            out.append(event)

    def close(self, quit_cmd, timeout=20):
        if self.proc.poll() is None:
            self.send(quit_cmd)
            try:
                self.proc.stdin.close()
            except (BrokenPipeError, OSError):
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def _start_port_printer(argv, log):
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True)
    line = proc.stdout.readline()
    if not line.startswith("PORT "):
        raise RuntimeError("%s did not start" % argv[1])
    return proc, int(line.split()[1])


class ControlPlane:
    """The control-plane stand-in: .url for the test's own calls and the phone (plain http),
    .tls_url with .ca for the plug-in, which only accepts an https control plane."""

    def __init__(self, tests_dir, log_path):
        self.log = open(log_path, "w")
        self.proc, port = _start_port_printer(
            ["/usr/bin/python3", os.path.join(tests_dir, "control_plane", "control_plane.py")], self.log)
        self.url = "http://127.0.0.1:%d" % port
        sys.path.insert(0, os.path.join(tests_dir, "fixtures"))
        from tls_ca import TestCa
        ca = TestCa(os.path.join(os.path.dirname(log_path), "ca"))
        cert, key = ca.issue("control-plane", ["127.0.0.1"])
        self.ca = ca.cert
        self.front, front_port = _start_port_printer(
            ["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "tls_front.py"),
             "--target-port", str(port), "--cert", cert, "--key", key], self.log)
        self.tls_url = "https://127.0.0.1:%d" % front_port

    def _call(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data=data, method="GET" if body is None else "POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read())

    def issue_tokens(self):
        return self._call("/_test/issue_tokens", {})

    def state(self):
        return self._call("/_test/state")

    def events(self, since=0):
        return self._call("/_test/events?since=%d" % since)["events"]

    def receiver_messages(self, since=0):
        """Messages the receiver (the plug-in) sent, parsed, each with its time stamp under "t"."""
        out = []
        for e in self.events(since):
            if e["kind"] == "ws_message" and e["role"] == "receiver":
                msg = json.loads(e["text"])
                msg["t"] = e["t"]
                out.append(msg)
        return out

    def send_receivers(self, msg_type, payload):
        text = json.dumps({"type": msg_type, "req_id": "test-%f" % time.monotonic(), "payload": payload})
        return self._call("/_test/send_receivers", {"text": text})

    def stop(self):
        for proc in (self.front, self.proc):
            if proc.poll() is None:
                proc.stdin.close()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.log.close()


def write_vault(vault_writer, obs, cp, tokens, email="streamer@example.org"):
    """The vault OBS reads at start-up, signed in against the control plane cp (over TLS, whose
    test CA OBS is told to trust); obs.prepare_config() first."""
    url = cp.tls_url
    obs.env_extra["SSL_CERT_FILE"] = cp.ca
    env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(obs.work, "home"), "XDG_CONFIG_HOME": obs.config_home,
           "XDG_RUNTIME_DIR": os.path.join(obs.work, "runtime")}
    os.makedirs(env["HOME"], exist_ok=True)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    subprocess.run([vault_writer, url, tokens["access_token"], tokens["refresh_token"], email], env=env, check=True,
                   stdout=subprocess.DEVNULL, timeout=60)


class ProbeLines:
    """The probe's line commands (find, text, click, grab, scene ...): a numbered line into a FIFO
    that the probe reads inside OBS (NORVANE_PROBE_COMMANDS), the answer from the OBS log. When
    none comes in time the answer is "", or with answers_required a RuntimeError."""

    def __init__(self, obs, answers_required=False):
        self.obs = obs
        self.fifo = os.path.join(obs.work, "probe-commands")
        os.mkfifo(self.fifo)
        obs.env_extra["NORVANE_PROBE_COMMANDS"] = self.fifo
        self.answers_required = answers_required
        self.serial = 0

    def __call__(self, *words, timeout=60):
        self.serial += 1
        prefix = "[norvane-test-probe] reply %d: " % self.serial
        with open(self.fifo, "w") as f:
            f.write("%d %s\n" % (self.serial, " ".join(words)))
        # In a list, so that an empty answer ("boxes" with none open) counts as one.
        found = wait_until(lambda: next(([line[len(prefix):]] for line in self.obs.log_lines()
                                         if line.startswith(prefix)), None), timeout)
        if found:
            return found[0]
        if self.answers_required:
            raise RuntimeError("no answer to: " + " ".join(words))
        return ""

    def text(self, name):
        """A widget's text without the state the probe appends to it."""
        return self("text", name).rsplit(" [", 1)[0]


class Probe:
    """Read-back files and commands of tests/obs/probe (NORVANE_PROBE_DIR)."""

    def __init__(self, directory):
        self.dir = directory
        self.next_command = 1

    def env(self):
        return {"NORVANE_PROBE_DIR": self.dir}

    def _read_json(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def status(self):
        return self._read_json("status.json")

    def source(self, name):
        status = self.status() or {}
        for s in status.get("sources", []):
            if s["name"] == name:
                return s
        return None

    def items(self):
        return (self.status() or {}).get("items", [])

    def command(self, cmd, timeout=60):
        n = self.next_command
        self.next_command += 1
        tmp = os.path.join(self.dir, ".cmd-%d.tmp" % n)
        with open(tmp, "w") as f:
            json.dump(cmd, f)
        os.rename(tmp, os.path.join(self.dir, "cmd-%d.json" % n))
        answer = wait_until(lambda: self._read_json("done-%d.json" % n), timeout)
        if answer is None:
            raise RuntimeError("probe did not run %r" % cmd)
        return answer

    def frame(self):
        """(seq, obs time, width, height, RGBA bytes) of the last written output frame, or None."""
        try:
            with open(os.path.join(self.dir, "frame.pam"), "rb") as f:
                data = f.read()
        except OSError:
            return None
        end = data.find(b"ENDHDR\n")
        if end < 0:
            return None
        header = data[:end].decode().split("\n")
        fields = dict(line.split(" ", 1) for line in header[1:] if line and not line.startswith("#"))
        comment = [line for line in header if line.startswith("# seq")][0].split()
        w, h = int(fields["WIDTH"]), int(fields["HEIGHT"])
        return int(comment[2]), int(comment[4]), w, h, data[end + 7:end + 7 + w * h * 4]

    def frame_after(self, seq, timeout=30):
        """The first written frame whose number is above seq."""
        return wait_until(lambda: (lambda f: f if f and f[0] > seq else None)(self.frame()), timeout)

    def audio_packets(self, source_name):
        """[(timestamp ns, frames, peak, arrival ns)] of the source's audio packets so far."""
        try:
            with open(os.path.join(self.dir, "audio-%s.txt" % source_name)) as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        out = []
        for line in lines:
            parts = line.split()
            if len(parts) == 4:
                out.append((int(parts[0]), int(parts[1]), float(parts[2]), int(parts[3])))
        return out


def region_mean(frame, x0, y0, x1, y1):
    """Mean (r, g, b) over the rectangle [x0, x1) x [y0, y1) of a frame from Probe.frame()."""
    _, _, w, _, pixels = frame
    total = [0, 0, 0]
    count = 0
    for y in range(y0, y1, 2):
        row = y * w * 4
        for x in range(x0, x1, 2):
            i = row + x * 4
            total[0] += pixels[i]
            total[1] += pixels[i + 1]
            total[2] += pixels[i + 2]
            count += 1
    return tuple(t / max(count, 1) for t in total)


class PhoneSignaling(LineProcess):
    def __init__(self, tests_dir, url, log_path, device_id="phone-device-1", device_name="Test Phone"):
        super().__init__(["/usr/bin/python3", os.path.join(tests_dir, "control_plane", "phone.py"), "--server", url,
                          "--device-id", device_id, "--device-name", device_name], log_path)
        if not self.next(lambda e: e.get("event") == "open", 30):
            raise RuntimeError("phone signaling did not connect")

    def message(self, msg_type, timeout):
        return self.next(lambda e: e.get("type") == msg_type, timeout)

    def close(self):
        super().close({"cmd": "quit"})


class ChromiumCamera(LineProcess):
    def __init__(self, tests_dir, log_path):
        super().__init__(["node", os.path.join(tests_dir, "phone", "phone_driver.mjs")], log_path,
                         cwd=os.path.join(tests_dir, "phone"))
        if not self.next(lambda e: e.get("type") == "ready", 120):
            raise RuntimeError("Chromium did not start")

    def close(self):
        super().close({"type": "quit"})


def pair(phone, channel_code, force_takeover=False, timeout=30):
    """pair_request; returns the control plane's answer to the phone (pair_accept or pair_reject)."""
    phone.send({"cmd": "pair", "channel_code": channel_code, "force_takeover": force_takeover})
    return phone.next(lambda e: e.get("type") in ("pair_accept", "pair_reject"), timeout)


def offer_and_connect(phone, camera, width=1280, height=720, use_pweave=False, timeout=60):
    """Chromium's offer through the phone's session; relays the answer and candidates both ways
    until Chromium reports ICE connected. Returns the sdp_answer message or None."""
    camera.send({"type": "start", "width": width, "height": height})
    offer = camera.next(lambda e: e.get("type") in ("offer", "error"), 60)
    if not offer or offer["type"] != "offer":
        raise RuntimeError("Chromium made no offer: %r" % offer)
    return answer_and_connect(phone, camera, offer["sdp"], use_pweave, timeout)


def answer_and_connect(phone, camera, sdp, use_pweave=False, timeout=60):
    """Sends Chromium's offer `sdp` through the phone's session and relays as offer_and_connect."""
    phone.send({"cmd": "offer", "sdp": sdp, "use_pweave": use_pweave})
    answer = None
    connected = False
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not connected:
        for e in phone.drain():
            if e.get("type") == "sdp_answer" and answer is None:
                answer = e
                camera.send({"type": "answer", "sdp": e["payload"]["sdp"]})
            elif e.get("type") == "ice_candidate":
                p = e["payload"]
                camera.send({"type": "candidate", "candidate": p["candidate"], "sdpMid": p.get("sdp_mid", "0"),
                             "sdpMLineIndex": p.get("sdp_mline_index", 0)})
        for e in camera.drain():
            if e.get("type") == "candidate":
                phone.send({"cmd": "candidate", "candidate": e["candidate"], "sdp_mid": e.get("sdpMid") or "0",
                            "sdp_mline_index": e.get("sdpMLineIndex") or 0})
            elif e.get("type") == "ice" and e["state"] in ("connected", "completed"):
                connected = True
        time.sleep(0.05)
    return answer if connected else None
