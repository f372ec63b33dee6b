"""Destroying camera sources while they stream, in one real OBS process: each round adds a
norvane_cam_source to the scene, pairs Chromium with it through the stand-ins, and removes the
source while Chromium streams and while the phone keeps sending signaling messages for it.

Checks: OBS neither crashes nor reports a memory error (the ASan tree loads the ASan-built module
with libasan preloaded), the control plane sees exactly one unpair with "receiver_source_destroyed"
for each paired source and nothing from a source after that unpair.

Usage: test_camera_destroy.py --rounds N --install TREE --probe SO --vault-writer EXE --work DIR
                              [--preload LIBASAN]
"""

import argparse
import glob
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from camera_session import ChromiumCamera, PhoneSignaling, offer_and_connect, pair, wait_until  # noqa: E402
from obs_harness import ObsHarness  # noqa: E402
from camera_session import ControlPlane, Probe, write_vault  # noqa: E402
from obs_test import Checks  # noqa: E402
from test_camera_e2e import PROBE_READY, TESTS_DIR, shows_picture  # noqa: E402


class Flood:
    """Signaling messages for the phone's session, sent without pause until stopped."""

    def __init__(self, phone):
        self.phone = phone
        self.stop_flag = threading.Event()
        self.sent = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        n = 0
        while not self.stop_flag.is_set():
            n += 1
            # Candidates the runtime must parse and drop, and repeated offers' worth of traffic.
            self.phone.send({"cmd": "candidate", "candidate": "candidate:%d 1 udp 2122260223 127.0.0.1 %d typ host"
                             % (n, 40000 + n % 20000), "sdp_mid": "0", "sdp_mline_index": 0})
            self.sent += 1
            time.sleep(0.005)

    def stop(self):
        self.stop_flag.set()
        self.thread.join()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=50)
    ap.add_argument("--install", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--vault-writer", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--preload", default="")
    args = ap.parse_args()

    c = Checks()
    obs = ObsHarness(args.work)
    obs.prepare_config([])
    obs.install_user_plugin("norvane-cam", args.install)
    obs.install_probe(args.probe)
    probe = Probe(os.path.join(obs.work, "probe"))
    obs.env_extra.update(probe.env())
    asan_log = os.path.join(obs.work, "asan")
    if args.preload:
        # OBS itself is not instrumented; its leaks at exit are not ours to judge.
        obs.env_extra["LD_PRELOAD"] = args.preload
        obs.env_extra["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1:log_path=" + asan_log
        obs.env_extra["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1:log_path=" + asan_log
    cp = ControlPlane(TESTS_DIR, os.path.join(obs.work, "control_plane.txt"))
    write_vault(args.vault_writer, obs, cp, cp.issue_tokens())
    camera = None
    paired = {}  # source uuid -> session id
    try:
        obs.start()
        if not c.expect(obs.wait_for_log(PROBE_READY, 180), "OBS finished loading"):
            return 1
        camera = ChromiumCamera(TESTS_DIR, os.path.join(obs.work, "chromium.txt"))
        streamed = 0
        started = time.monotonic()
        for n in range(1, args.rounds + 1):
            name = "Camera %d" % n
            probe.command({"cmd": "create", "id": "norvane_cam_source", "name": name, "settings": {}})
            source = wait_until(lambda: (lambda s: s if s and s["settings"].get("channel_code") else None)(
                probe.source(name)), 30)
            if not c.expect(source is not None, "round %d: the source has a channel code" % n):
                break
            code, uuid = source["settings"]["channel_code"], source["settings"]["source_uuid"]
            if not c.expect(bool(wait_until(lambda: code in cp.state()["sources"], 30)),
                            "round %d: the source registered" % n):
                break
            phone = PhoneSignaling(TESTS_DIR, cp.url, os.path.join(obs.work, "phone.txt"), "phone-%d" % n,
                                   "Phone %d" % n)
            answer = pair(phone, code)
            if not c.expect(answer is not None and answer["type"] == "pair_accept", "round %d: paired" % n):
                phone.close()
                break
            paired[uuid] = answer["payload"]["session_id"]
            if offer_and_connect(phone, camera) is not None:
                # Chromium streams: wait (bounded) for OBS to show its picture (the source is the
                # scene's only item; the sources of earlier rounds are gone).
                if wait_until(lambda: (lambda f: f and shows_picture(f, 1280, 720))(probe.frame()), 20):
                    streamed += 1
            flood = Flood(phone)
            time.sleep(0.2)
            probe.command({"cmd": "remove", "source": name})
            time.sleep(0.3)
            flood.stop()
            camera.send({"type": "stop"})
            camera.next(lambda e: e.get("type") == "stopped", 30)
            phone.close()
            if obs.obs.poll() is not None:
                c.expect(False, "round %d: OBS is still running" % n)
                break
        print("rounds: %d, streaming when destroyed: %d, %.1f s per round"
              % (len(paired), streamed, (time.monotonic() - started) / max(1, len(paired))))
        c.expect(len(paired) == args.rounds, "every round paired a source")
        c.expect(streamed >= args.rounds // 2, "most rounds destroyed a streaming source (%d)" % streamed)
        gone = wait_until(lambda: all(u not in cp.state()["sources"].values() for u in paired), 30)
        c.expect(bool(gone), "every destroyed source was unregistered")
    finally:
        if camera:
            camera.close()
        rc = obs.stop(120)
        events = cp.events()
        cp.stop()

    unpairs = {}
    after_unpair = []
    for e in events:
        if e["kind"] != "ws_message" or e["role"] != "receiver":
            continue
        msg = json.loads(e["text"])
        payload = msg.get("payload", {})
        uuid = payload.get("source_uuid")
        if msg["type"] == "unpair":
            unpairs.setdefault(uuid, []).append(payload)
        elif uuid in unpairs and msg["type"] not in ("unregister_source",):
            after_unpair.append(msg["type"])
    wrong = {u: p for u, p in unpairs.items() if len(p) != 1 or p[0].get("reason") != "receiver_source_destroyed"
             or p[0].get("session_id") != paired.get(u)}
    c.expect(set(unpairs) == set(paired) and not wrong,
             "exactly one unpair with receiver_source_destroyed and its session per paired source (%d of %d; wrong %r)"
             % (len(unpairs), len(paired), wrong))
    c.expect(not after_unpair, "nothing from a source after its unpair: %r" % after_unpair[:10])
    c.expect(rc == 0, "OBS exits with 0 (got %r)" % rc)
    c.expect(not obs.crash_reports(), "no crash report")
    reports = [f for f in glob.glob(asan_log + "*")]
    for f in reports:
        with open(f, errors="replace") as r:
            print("--- " + f + "\n" + r.read()[-8000:])
    c.expect(not reports, "no sanitizer report")
    if c.failures:
        print("\n%d failed" % len(c.failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
