"""A phone's camera in real OBS Studio: a scene holds a norvane_cam_source, OBS is signed in
against the control-plane stand-in, Chromium (fake camera and microphone) pairs with the source
by its channel code through the phone-signaling stand-in, and what OBS outputs is read back by
the test probe.

Usage: test_camera_e2e.py CASE --install TREE --probe SO --vault-writer EXE --work DIR
Cases:
  new_user      1280x720 camera: pixels of OBS's output match the fake camera's picture, the
                source takes the stream's size, audio reaches OBS with paced time stamps
  rotate_90     the same camera with Manual Rotate 90: the source becomes 720x1280
  aspect_policy the aspect policy on real scene items (two items of the camera, one of another
                source)
  sheet         the property sheet in OBS: order, labels, list values, the clipboard button and
                the telemetry text of an unpaired source
  pweave        the phone asks for P-WEAVE: Chromium's media runs through the multipath receiver
                over two paths (a UDP path on a veth interface and the loopback TCP path); one
                path dies mid-stream and the video goes on
  settings_while_pairing
                settings changed every 100 ms while a pairing handler holds the source (its STUN
                look-up waits for a DNS server that never answers): OBS's graphics thread goes
                on ticking, and the last values are in force afterwards; prints OBS's frame
                counters and tick gaps beside a pairing without changes, where the longest gap
                fell and the longest time OBS took to tick its sources (our update included)
"""

import argparse
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from camera_session import (ChromiumCamera, ControlPlane, PhoneSignaling, Probe, offer_and_connect,  # noqa: E402
                            pair, region_mean, wait_until, write_vault)
from obs_harness import ObsHarness  # noqa: E402
from obs_test import Checks  # noqa: E402

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROBE_READY = "[norvane-test-probe] ready"
SOURCE = "Phone Camera"
SAMPLE_RATE = 48000
# What the pacer may change between packets: a fiftieth of a drift that stays within 40 ms.
PACER_SLACK_NS = 40_000_000 // 50 + 1000
# Beyond this drift the pacer stamps a packet with its arrival time.
RESYNC_NS = 40_000_000
# How close a resynchronised stamp lies to the arrival the probe saw (the two clock reads differ
# by the time OBS takes to hand the packet over).
RESYNC_MATCH_NS = 5_000_000


class World:
    """OBS with one camera source, the control plane, the phone's signaling and Chromium."""

    def __init__(self, args, settings=None, below=(), scene_items=None):
        """below: sources whose scene items lie under the camera's; scene_items as in
        ObsHarness.prepare_config."""
        self.args = args
        self.obs = ObsHarness(args.work)
        camera = {"id": "norvane_cam_source", "name": SOURCE, "settings": dict(settings or {})}
        self.obs.prepare_config([*below, camera], scene_items)
        self.obs.install_user_plugin("norvane-cam", args.install)
        self.obs.install_probe(args.probe)
        self.probe = Probe(os.path.join(self.obs.work, "probe"))
        self.obs.env_extra.update(self.probe.env())
        self.cp = ControlPlane(TESTS_DIR, os.path.join(self.obs.work, "control_plane.txt"))
        write_vault(args.vault_writer, self.obs, self.cp, self.cp.issue_tokens())
        self.phone = None
        self.camera = None

    def start(self, c):
        self.obs.start()
        if not c.expect(self.obs.wait_for_log(PROBE_READY, 120), "OBS finished loading"):
            return None
        # The source registers its channel code with the control plane once signaling is up.
        source = wait_until(lambda: (lambda s: s if s and s["settings"].get("channel_code") else None)(
            self.probe.source(SOURCE)), 60)
        if not c.expect(source is not None, "the source wrote its channel code back into its settings"):
            return None
        code = source["settings"]["channel_code"]
        registered = wait_until(lambda: code in self.cp.state()["sources"], 60)
        c.expect(bool(registered), "the control plane knows channel code " + code)
        return code

    def connect_phone(self, device_id="phone-device-1", device_name="Test Phone"):
        self.phone = PhoneSignaling(TESTS_DIR, self.cp.url, os.path.join(self.obs.work, "phone-%s.txt" % device_id),
                                    device_id, device_name)
        return self.phone

    def start_camera(self):
        self.camera = ChromiumCamera(TESTS_DIR, os.path.join(self.obs.work, "chromium.txt"))
        return self.camera

    def stop(self, c):
        for part in (self.camera, self.phone):
            if part:
                part.close()
        rc = self.obs.stop()
        self.cp.stop()
        c.obs_stopped(self.obs, rc)
        return rc


def picture_regions(frame, width, height):
    """Mean colours of two regions of Chromium's fake camera picture in OBS's output: the left
    half of its bright green disc (the 'pacman', whose mouth opens on the right) and a patch of
    its dark green background. With canvas-locked bounds the picture is scaled to fit the canvas,
    centred; the regions are chosen to stay put under a quarter turn."""
    cw, ch = frame[2], frame[3]
    scale = min(cw / width, ch / height)
    pw, ph = width * scale, height * scale
    ox, oy = (cw - pw) / 2, (ch - ph) / 2
    cx, cy = ox + pw / 2, oy + ph / 2
    radius = min(pw, ph) / 4
    half = max(2, int(radius / 6))
    disc = region_mean(frame, int(cx - radius / 2 - half), int(cy - half), int(cx - radius / 2 + half), int(cy + half))
    background = region_mean(frame, int(ox + pw * 0.70), int(oy + ph * 0.70), int(ox + pw * 0.80), int(oy + ph * 0.80))
    return disc, background


def shows_picture(frame, width, height):
    disc, background = picture_regions(frame, width, height)
    return (disc[1] > 200 and disc[1] > disc[0] + 100 and disc[1] > disc[2] + 100 and
            90 < background[1] < 180 and background[0] < 50 and background[2] < 50)


def fake_camera_picture(c, probe, width, height):
    """Waits (bounded) for OBS's output to show the fake camera's picture, then checks that it
    moves (Chromium's fake camera counts frames and animates its disc)."""
    frame = wait_until(lambda: (lambda f: f if f and shows_picture(f, width, height) else None)(probe.frame()), 30)
    last = probe.frame()
    disc, background = picture_regions(last, width, height) if last else ((0, 0, 0), (0, 0, 0))
    c.expect(frame is not None, "OBS's output shows the fake camera's picture: a bright green disc (mean rgb %s) "
             "on a dark green background (mean rgb %s)" % (tuple(round(v) for v in disc),
                                                           tuple(round(v) for v in background)))
    if frame:
        later = wait_until(lambda: (lambda f: f if f and f[4] != frame[4] and shows_picture(f, width, height)
                                    else None)(probe.frame()), 30)
        c.expect(later is not None, "the picture in OBS's output moves on")
    return frame


def check_audio(c, probe, seconds=10):
    """Over `seconds` of audio, each packet starts where the previous one ended, give or take
    what the pacer may lean towards the clock; the one exception the pacer allows is a packet
    stamped at its arrival because the schedule had drifted more than 40 ms from the clock (the
    runtime's audio thread held up on a loaded machine)."""
    start = len(probe.audio_packets(SOURCE))
    wait_until(lambda: None, seconds)  # let audio flow
    packets = probe.audio_packets(SOURCE)[start:]
    c.expect(len(packets) > seconds * 50, "audio packets reached OBS: %d in %d s" % (len(packets), seconds))
    if len(packets) < 2:
        return
    # OBS may shift a source's time stamps by a constant against its clock.
    offsets = sorted(p[0] - p[3] for p in packets)
    offset = offsets[len(offsets) // 2]
    worst = 0
    resyncs = 0
    bad = []
    for (t0, n0, _, _), (t1, _, _, arrival) in zip(packets, packets[1:]):
        expected = t0 + n0 * 1_000_000_000 // SAMPLE_RATE
        gap = abs(t1 - expected)
        if gap <= PACER_SLACK_NS:
            worst = max(worst, gap)
        elif abs(t1 - (arrival + offset)) < RESYNC_MATCH_NS and \
                abs(expected - (arrival + offset)) > RESYNC_NS - RESYNC_MATCH_NS:
            resyncs += 1
        else:
            bad.append((gap / 1e6, (expected - arrival - offset) / 1e6))
    span = (packets[-1][0] - packets[0][0]) / 1e9
    print("audio: %d packets over %.2f s, largest gap or overlap between contiguous packets %.3f ms, %d "
          "resynchronisations to the clock" % (len(packets), span, worst / 1e6, resyncs))
    c.expect(not bad, "no gap or overlap between consecutive audio packets beyond %.1f ms, except a resync after "
             "more than 40 ms of drift (gap ms, drift ms): %r" % (PACER_SLACK_NS / 1e6, bad[:5]))
    c.expect(max(p[2] for p in packets) > 0.05, "the fake microphone's beep is in the audio")


def stream_case(args, c, rotate):
    settings = {"manual_rotate": 90} if rotate else {}
    world = World(args, settings)
    try:
        code = world.start(c)
        if not code:
            return
        phone = world.connect_phone()
        answer = pair(phone, code)
        c.expect(answer is not None and answer["type"] == "pair_accept", "pair_accept for the phone: %r" % (answer,))
        camera = world.start_camera()
        answer = offer_and_connect(phone, camera)
        if not c.expect(answer is not None, "Chromium's offer answered and ICE connected"):
            return
        def chromium_sending():
            camera.send({"type": "stats"})
            stats = camera.next(lambda e: e.get("type") == "stats", 30) or {}
            return stats if stats.get("framesSent") else None

        stats = wait_until(chromium_sending, 30, step=0.5) or {}
        sent = (stats.get("frameWidth"), stats.get("frameHeight"))
        c.expect(sent == (1280, 720), "Chromium sends 1280x720 (got %r)" % (sent,))
        want = (720, 1280) if rotate else (1280, 720)
        # As when the user confirms the property sheet: the scene item takes the canvas-locked
        # bounds (the item does not exist yet when the source is created).
        world.probe.command({"cmd": "update", "source": SOURCE, "settings": {}})
        frame = fake_camera_picture(c, world.probe, *want)
        source = world.probe.source(SOURCE) or {}
        c.expect((source.get("width"), source.get("height")) == want, "the source's size follows the stream: %r, "
                 "got %r" % (want, (source.get("width"), source.get("height"))))
        def live_telemetry():
            text = world.probe.command({"cmd": "properties", "source": SOURCE})["settings"]["live_telemetry"]
            lines = text.split("\n")
            ok = (len(lines) == 5 and lines[1].startswith("State: Live (P2P) | Path: ")
                  and lines[3].startswith("Video: %dx%d @ " % want))
            return text if ok else None

        # The runtime delivers its statistics about once a second: wait (bounded) for them.
        telemetry = wait_until(live_telemetry, 20, step=0.5)
        print("telemetry:\n%s" % telemetry)
        c.expect(telemetry is not None, "the telemetry shows the live stream and its size")
        if frame and not rotate:
            shot = os.path.join(world.obs.work, "obs-live-camera.png")
            world.obs.screenshot(shot)
            print("screenshot: " + shot)
            check_audio(c, world.probe)
    finally:
        world.stop(c)


SHEET = [
    ("open_global_settings", "Google Account..."),
    ("channel_code", "Channel Code"),
    ("copy_channel_code", "Copy Channel Code"),
    ("regen_channel_code", "Regenerate Channel Code"),
    ("use_global_turn", "Use Global Custom TURN Fallback"),
    ("jitter_buffer", "Jitter Buffer"),
    ("aspect_policy", "Output Aspect Policy"),
    ("manual_rotate", "Manual Rotate"),
    ("on_disconnect", "On Disconnect Behavior"),
    ("show_idle_qr", "Show Idle QR Overlay (Before Live Only)"),
    ("allow_remote_takeover", "Allow Remote Takeover"),
    ("reset_pairing_overlay", "Reset / Show Pairing Overlay"),
    ("live_telemetry", "Live Telemetry"),
]
LISTS = {
    "jitter_buffer": [["Ultra-Low (15-20 ms)", 0], ["Low (35 ms)", 1], ["Balanced (60 ms)", 2], ["Auto (Adaptive)", 3]],
    "aspect_policy": [["Lock Canvas Bounding (Default)", 0], ["Follow Camera (Dynamic)", 1]],
    "manual_rotate": [["0 deg", 0], ["90 deg", 90], ["180 deg", 180], ["270 deg", 270]],
    "on_disconnect": [["Black Screen", 0], ["Transparent", 1], ["Freeze Last Frame", 2]],
}
# obs_property_type, obs_text_type, obs_combo_type and obs_combo_format values of libobs.
BUTTON, BOOL, LIST, TEXT = 8, 1, 6, 4
TEXT_DEFAULT, TEXT_MULTILINE = 0, 2
COMBO_LIST, COMBO_INT = 2, 1


def sheet_case(args, c):
    world = World(args)
    try:
        code = world.start(c)
        if not code:
            return
        answer = world.probe.command({"cmd": "properties", "source": SOURCE})
        props = answer.get("properties", [])
        c.expect([(p["name"], p["label"]) for p in props] == SHEET,
                 "the sheet's properties and labels in order: %r" % [(p["name"], p["label"]) for p in props])
        by_name = {p["name"]: p for p in props}
        for name in ("open_global_settings", "copy_channel_code", "regen_channel_code", "reset_pairing_overlay"):
            c.expect(by_name.get(name, {}).get("type") == BUTTON, name + " is a button")
        for name in ("use_global_turn", "show_idle_qr", "allow_remote_takeover"):
            c.expect(by_name.get(name, {}).get("type") == BOOL, name + " is a check box")
        for name, values in LISTS.items():
            p = by_name.get(name, {})
            c.expect(p.get("type") == LIST and p.get("combo_type") == COMBO_LIST and p.get("combo_format") == COMBO_INT
                     and p.get("items") == values, "%s lists %r (got %r)" % (name, values, p.get("items")))
        for name, kind in (("channel_code", TEXT_DEFAULT), ("live_telemetry", TEXT_MULTILINE)):
            p = by_name.get(name, {})
            c.expect(p.get("type") == TEXT and p.get("text_type") == kind and p.get("enabled") is False,
                     "%s is a disabled text of kind %d: %r" % (name, kind, p))
        settings = answer.get("settings", {})
        c.expect(settings.get("channel_code") == code, "the sheet shows the stored code")
        telemetry = settings.get("live_telemetry", "")
        print("telemetry:\n" + telemetry)
        lines = telemetry.split("\n")
        c.expect(lines[0] == "Account: streamer@example.org | Signaling: Connected",
                 "telemetry names the account and the connected signaling: %r" % lines[0])
        c.expect(len(lines) > 1 and lines[1] == "State: Waiting for Vivorov Odu Android (%s)" % code,
                 "telemetry of an unpaired source waits for the phone with its code")
        clicked = world.probe.command({"cmd": "button", "source": SOURCE, "property": "copy_channel_code"})
        c.expect(clicked.get("refresh") is False, "the copy button does not ask for a rebuilt sheet")
        clip = world.probe.command({"cmd": "clipboard"})
        c.expect(clip.get("text") == code, "the clipboard holds the channel code (got %r)" % clip.get("text"))
        clicked = world.probe.command({"cmd": "button", "source": SOURCE, "property": "open_global_settings"})
        c.expect(clicked.get("refresh") is False, "the Google Account button asks for no rebuilt sheet")
        clicked = world.probe.command({"cmd": "button", "source": SOURCE, "property": "reset_pairing_overlay"})
        c.expect(clicked.get("refresh") is True, "the reset button asks for a rebuilt sheet")
    finally:
        world.stop(c)


def aspect_case(args, c):
    other = {"id": "color_source_v3", "name": "Backdrop", "settings": {"color": 0xFF336699, "width": 320,
                                                                      "height": 200}}
    items = [
        {"name": "Backdrop"},
        {"name": SOURCE},
        {"name": SOURCE, "bounds_type": 0, "bounds": {"x": 640.0, "y": 360.0}, "pos": {"x": 40.0, "y": 30.0}},
    ]
    world = World(args, {"aspect_policy": 0}, below=[other], scene_items=items)
    try:
        if not world.start(c):
            return

        def items_after_update(settings, bounds_type):
            """OBS runs a video source's update on its video thread: wait (bounded) until the
            first camera item shows it; the same pass treats every other item."""
            world.probe.command({"cmd": "update", "source": SOURCE, "settings": settings})
            wait_until(lambda: {i["id"]: i for i in world.probe.items()}[2]["bounds_type"] == bounds_type, 20)
            return {i["id"]: i for i in world.probe.items()}

        got = items_after_update({"aspect_policy": 0}, 2)
        print("items with lock: %r" % got)
        c.expect(got[2]["bounds_type"] == 2 and got[2]["bounds_alignment"] == 0 and got[2]["bounds"] == [1280, 720],
                 "lock: the 0x0 item gets scale-inner bounds, centred, of the canvas size: %r" % got[2])
        c.expect(got[3]["bounds_type"] == 2 and got[3]["bounds"] == [640, 360] and got[3]["pos"] == [40, 30],
                 "lock: the 640x360 item keeps its bounds and position: %r" % got[3])
        c.expect(got[1]["bounds_type"] == 0 and got[1]["bounds"] == [0, 0],
                 "lock: the other source's item is untouched: %r" % got[1])
        got = items_after_update({"aspect_policy": 1}, 0)
        print("items with follow: %r" % got)
        c.expect(got[2]["bounds_type"] == 0 and got[2]["bounds"] == [1280, 720],
                 "follow: the bounds type is cleared, the size stays: %r" % got[2])
        c.expect(got[3]["bounds_type"] == 0 and got[3]["bounds"] == [640, 360] and got[3]["pos"] == [40, 30],
                 "follow: the second item's bounds type is cleared, size and position stay: %r" % got[3])
        c.expect(got[1]["bounds_type"] == 0 and got[1]["bounds"] == [0, 0],
                 "follow: the other source's item is untouched: %r" % got[1])
    finally:
        world.stop(c)


def add_veth(name, address):
    """A veth pair inside the test's own network namespace, so the receiver has a UDP endpoint
    on an address other than loopback."""
    for cmd in (["ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"],
                ["ip", "addr", "add", address, "dev", name],
                ["ip", "link", "set", name, "up"], ["ip", "link", "set", name + "p", "up"]):
        subprocess.run(cmd, check=True, timeout=30)


def pweave_case(args, c):
    from pweave_bridge import PWeaveBridge
    add_veth("nvusb0", "10.200.1.1/24")
    world = World(args)
    world.obs.own_interfaces = ("nvusb0", "nvusb0p")
    bridge = None
    try:
        code = world.start(c)
        if not code:
            return
        phone = world.connect_phone()
        accept = pair(phone, code)
        if not c.expect(accept is not None and accept["type"] == "pair_accept", "pair_accept"):
            return
        bond = accept["payload"].get("bond_config")
        print("bond_config: %r" % bond)
        if not c.expect(bool(bond and bond.get("endpoints")), "pair_accept carries the receiver's endpoints"):
            return
        udp = [e for e in bond["endpoints"] if e["kind"] in ("usb_udp", "lan_udp") and ":" not in e["ip"]]
        tcp = [e for e in bond["endpoints"] if e["kind"] == "usb_adb_tcp"]
        c.expect(bool(udp) and bool(tcp), "a UDP endpoint and the loopback TCP endpoint are advertised")
        if not (udp and tcp):
            return
        bridge = PWeaveBridge(bond)
        c.expect(bridge.open_udp(0, udp[0]["ip"], udp[0]["port"]), "path 0 (UDP %s) opened" % udp[0]["ip"])
        c.expect(bridge.open_tcp(1, tcp[0]["port"]), "path 1 (TCP) opened")
        bridge.start()

        camera = world.start_camera()
        camera.send({"type": "start", "width": 1280, "height": 720})
        offer = camera.next(lambda e: e.get("type") == "offer", 60)
        phone.send({"cmd": "offer", "sdp": offer["sdp"], "use_pweave": True})
        answer = phone.message("sdp_answer", 60)
        if not c.expect(answer is not None, "the P-WEAVE offer is answered"):
            return
        camera.send({"type": "answer", "sdp": answer["payload"]["sdp"]})
        # Chromium reaches the runtime only through the bridge: its own candidates stay with it.
        camera.send({"type": "candidate", "candidate": bridge.chromium_candidate(), "sdpMid": "0",
                     "sdpMLineIndex": 0})
        connected = camera.next(lambda e: e.get("type") == "ice" and e["state"] in ("connected", "completed"), 60)
        c.expect(connected is not None, "Chromium connects through the bridge")
        frame = fake_camera_picture(c, world.probe, 1280, 720)
        sent_candidates = [e for e in phone.drain() if e.get("type") == "ice_candidate"]
        c.expect(not sent_candidates, "no ice_candidate leaves the plug-in in P-WEAVE mode")

        def path_text(prefix):
            text = world.probe.command({"cmd": "properties", "source": SOURCE})["settings"]["live_telemetry"]
            lines = text.split("\n")
            return text if len(lines) > 1 and (" | Path: " + prefix) in lines[1] else None

        text = wait_until(lambda: path_text("BONDED ("), 20, step=0.5)
        print("telemetry with two paths:\n%s" % text)
        c.expect(text is not None, "the receiver's telemetry shows both paths bonded")
        print("bridge: %d datagrams to the receiver, %d back to Chromium; per path sent/received %s"
              % (bridge.to_receiver, bridge.to_chromium,
                 {p.id: (p.sent, p.received) for p in bridge.paths.values()}))
        # The runtime's packets to the phone (checks, RTCP) are small: the receiver sends each
        # over every live path.
        c.expect(all(p.received >= 5 for p in bridge.paths.values()),
                 "the receiver sends the runtime's packets over both paths")
        if not frame:
            return
        bridge.kill(1)
        before = world.probe.frame()
        moved = wait_until(lambda: (lambda f: f if f and f[0] > before[0] + 60 and f[4] != before[4]
                                    and shows_picture(f, 1280, 720) else None)(world.probe.frame()), 30)
        c.expect(moved is not None, "with path 1 dead the picture goes on")
        text = wait_until(lambda: path_text("P-WEAVE Direct ("), 30, step=0.5)
        print("telemetry with one path:\n%s" % text)
        c.expect(text is not None, "the telemetry shows the one path left")
        later = world.probe.frame()
        moving = wait_until(lambda: (lambda f: f if f and f[4] != later[4] and shows_picture(f, 1280, 720)
                                     else None)(world.probe.frame()), 30)
        c.expect(moving is not None, "the picture still moves once the dead path is noticed")
    finally:
        if bridge:
            bridge.close()
        world.stop(c)

class SilentDns:
    """DNS servers of /etc/resolv.conf that take every query and answer none, inside the test's
    own network namespace (their addresses go on its loopback): a name look-up waits its full
    limit, as on a network whose DNS does not answer."""

    def __init__(self):
        servers = []
        try:
            with open("/etc/resolv.conf") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 2 and parts[0] == "nameserver" and ":" not in parts[1]:
                        servers.append(parts[1])
        except OSError:
            pass
        self.sockets = []
        for address in servers or ["127.0.0.1"]:
            if not address.startswith("127."):
                subprocess.run(["ip", "addr", "add", address + "/32", "dev", "lo"], check=True, timeout=30)
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((address, 53))
            self.sockets.append(sock)
            threading.Thread(target=self._swallow, args=(sock,), daemon=True).start()
        self.servers = servers or ["127.0.0.1"]

    @staticmethod
    def _swallow(sock):
        while True:
            try:
                sock.recv(4096)
            except OSError:
                return


def tick_figures(ticks, start_ns, end_ns):
    """(ticks within [start, end], the longest gap between consecutive ticks that overlaps it, ms)."""
    inside = [t for t in ticks if start_ns <= t <= end_ns]
    gaps = [(b - a) / 1e6 for a, b in zip(ticks, ticks[1:]) if b >= start_ns and a <= end_ns]
    return len(inside), max(gaps) if gaps else 0.0


def gap_attribution(ticks, draw_starts, start_ns, end_ns, origin_ns):
    """Where the time of a long gap went, for ticks within [start, end]: (the longest time from a
    tick to OBS beginning to draw its frame, i.e. what ticking the sources took with our update
    callback among them, ms; when the longest gap between ticks began, ms after origin). A long
    gap with short source ticks was spent drawing, in OBS and the renderer."""
    ticking = [(d - t) / 1e6 for t, d in zip(ticks, draw_starts) if d and start_ns <= t <= end_ns]
    gaps = [(b - a, a) for a, b in zip(ticks, ticks[1:]) if b >= start_ns and a <= end_ns]
    longest_at = (max(gaps)[1] - origin_ns) / 1e6 if gaps else 0.0
    return max(ticking) if ticking else 0.0, longest_at


def settings_while_pairing_case(args, c):
    dns = SilentDns()
    world = World(args, {"aspect_policy": 0, "allow_remote_takeover": False})
    try:
        code = world.start(c)
        if not code:
            return
        print("DNS servers that never answer: %s" % ", ".join(dns.servers))
        camera_item = [i for i in world.probe.items() if i["source"] == SOURCE][0]["id"]
        # Eight changes 100 ms apart, all while the pairing handler waits for its STUN look-up;
        # the last one is the one that must be in force afterwards.
        changes = [{"jitter_buffer": n % 4, "manual_rotate": 90 * (n % 4), "aspect_policy": n % 2,
                    "allow_remote_takeover": n % 2 == 0, "show_idle_qr": n % 2 == 1} for n in range(7)]
        last = {"jitter_buffer": 1, "manual_rotate": 0, "aspect_policy": 1, "allow_remote_takeover": True,
                "show_idle_qr": False}
        changes.append(last)
        figures = {}
        for run in ("without changes", "with changes"):
            phone = world.connect_phone("phone-" + run.replace(" ", "-"), "Phone " + run)
            world.probe.command({"cmd": "stats"})
            before = world.probe.command({"cmd": "stats"})
            if run == "with changes":
                world.probe.command({"cmd": "updates", "source": SOURCE, "interval_ms": 100, "list": changes})
            # The property sheet is built on the UI thread while the handler runs (the probe takes
            # a command within 200 ms; the main thread sends none until this one is answered).
            sheet = {}
            sheet_thread = threading.Thread(target=lambda: sheet.update(world.probe.command(
                {"cmd": "properties", "source": SOURCE})))
            sent_ns = time.monotonic_ns()
            sheet_thread.start()
            accept = pair(phone, code)
            accepted_ns = time.monotonic_ns()
            sheet_thread.join(60)
            c.expect(accept is not None and accept["type"] == "pair_accept", "%s: pair_accept" % run)
            time.sleep(1.0)
            after = world.probe.command({"cmd": "stats"})
            ticks = after["ticks"]
            # From the first change OBS took to the pair_accept: the handler held the session.
            start = after["updates"][0] if after["updates"] else sent_ns + 100_000_000
            count, gap = tick_figures(ticks, start, accepted_ns)
            whole_count, whole_gap = tick_figures(ticks, sent_ns, accepted_ns + 1_000_000_000)
            source_tick, gap_at = gap_attribution(ticks, after["draw_starts"], sent_ns,
                                                  accepted_ns + 1_000_000_000, accepted_ns)
            figures[run] = {
                "handler_ms": (accepted_ns - sent_ns) / 1e6,
                "ticks_during_handler": count,
                "max_tick_gap_during_handler_ms": gap,
                "max_tick_gap_ms": whole_gap,
                "max_tick_gap_after_accept_ms": gap_at,
                "max_source_tick_ms": source_tick,
                "rendered_frames": after["total_frames"] - before["total_frames"],
                "lagged_frames": after["lagged_frames"] - before["lagged_frames"],
                "updates": len(after["updates"]),
                "window_ms": (accepted_ns - start) / 1e6,
                "property_sheet_ms": sheet.get("build_ms"),
                "property_sheet_done_before_accept": sheet.get("time", accepted_ns) < accepted_ns,
            }
            print("%s: %r" % (run, figures[run]))
            phone.send({"cmd": "unpair", "reason": "user"})
            wait_until(lambda: not world.cp.state()["sessions"], 30)
            phone.close()
        changed = figures["with changes"]
        c.expect(changed["updates"] == len(changes), "every change was handed to OBS (%d)" % changed["updates"])
        c.expect(figures["without changes"]["handler_ms"] >= 900,
                 "the pairing handler waited for its STUN look-up (%.0f ms)" % figures["without changes"]["handler_ms"])
        # Blocked in an update, the graphics thread would not tick again before the handler ends
        # (one tick at most); a few ticks are plenty to tell. Counted only when the run without
        # changes shows the machine lets OBS tick at all.
        baseline = figures["without changes"]["ticks_during_handler"]
        if changed["window_ms"] >= 500 and baseline >= 6:
            c.expect(changed["ticks_during_handler"] >= 3,
                     "OBS's graphics thread ticked %d times in the %.0f ms between the first change and the end "
                     "of the pairing handler" % (changed["ticks_during_handler"], changed["window_ms"]))
        else:
            print("not counted: the handler ended %.0f ms after the first change; %d ticks without changes"
                  % (changed["window_ms"], baseline))
        # The last values are in force once the handler is done.
        item = wait_until(lambda: (lambda i: i if i["bounds_type"] == 0 else None)(
            {i["id"]: i for i in world.probe.items()}[camera_item]), 20)
        c.expect(item is not None, "the last aspect policy (follow) is in force on the scene item")
        registered = wait_until(lambda: (lambda m: m if m and m[-1]["payload"].get("allow_remote_takeover") else None)(
            [m for m in world.cp.receiver_messages() if m["type"] == "register_source"]), 20)
        c.expect(registered is not None, "the control plane learnt the last takeover permission")
        settings = (world.probe.source(SOURCE) or {}).get("settings", {})
        c.expect(all(settings.get(k) == v for k, v in last.items()), "the source's settings hold the last change")
    finally:
        world.stop(c)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=["new_user", "rotate_90", "aspect_policy", "sheet", "pweave",
                                       "settings_while_pairing"])
    ap.add_argument("--install", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--vault-writer", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    c = Checks()
    if args.case == "aspect_policy":
        aspect_case(args, c)
    elif args.case == "sheet":
        sheet_case(args, c)
    elif args.case == "pweave":
        pweave_case(args, c)
    elif args.case == "settings_while_pairing":
        settings_while_pairing_case(args, c)
    else:
        stream_case(args, c, rotate=args.case == "rotate_90")
    if c.failures:
        print("\n%d failed" % len(c.failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
