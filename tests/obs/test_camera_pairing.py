"""Pairing cases of a camera source in one real OBS process, over the phone-signaling stand-in
with Chromium as the camera. For each case: the messages the control plane saw from the plug-in
and what OBS's output shows afterwards (the idle card, black, transparent, the frozen last frame
or live video), read back by the test probe. A magenta colour source lies under the camera, so a
transparent camera shows magenta.

Usage: test_camera_pairing.py --install TREE --probe SO --vault-writer EXE --work DIR
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from camera_session import (ChromiumCamera, PhoneSignaling, answer_and_connect, offer_and_connect, pair,  # noqa: E402
                            region_mean, wait_until)
from obs_test import Checks  # noqa: E402
from test_camera_e2e import SOURCE, TESTS_DIR, World  # noqa: E402

MAGENTA = {"id": "color_source_v3", "name": "Magenta Under",
           "settings": {"color": 0xFFFF00FF, "width": 1280, "height": 720}}
BLACK, TRANSPARENT, FROZEN, LIVE, IDLE = "black", "transparent", "frozen", "live", "idle"


def looks(frame):
    """What one output frame shows (the camera fills the 1280x720 canvas)."""
    w, h = frame[2], frame[3]
    disc = region_mean(frame, int(w / 2 - h / 8 - 20), int(h / 2 - 20), int(w / 2 - h / 8 + 20), int(h / 2 + 20))
    corner = region_mean(frame, int(w * 0.85), int(h * 0.85), int(w * 0.95), int(h * 0.95))
    if corner[0] > 180 and corner[2] > 180 and corner[1] < 80:
        return TRANSPARENT
    if disc[1] > 100 and disc[1] > disc[0] + 60:
        return "picture"
    if max(disc + corner) < 10:
        return BLACK
    # The card: dark grey background, border and card (or the plain grey of a card that could
    # not be painted), with no colour of the picture or of the magenta below.
    if all(8 <= v <= 40 for v in disc + corner):
        return IDLE
    return "unknown %s %s" % (tuple(round(v) for v in disc), tuple(round(v) for v in corner))


def camera_area_changes(a, b):
    """True when the camera's picture differs between two frames (Chromium's fake camera
    moves its disc's mouth and counts frames in its top-left corner)."""
    return a[4] != b[4]


class Pairing:
    def __init__(self, args):
        self.c = Checks()
        self.world = World(args, {}, below=[MAGENTA])
        self.probe = self.world.probe
        self.cp = self.world.cp
        self.phones = []
        self.camera = None
        self.since = 0

    def phone(self, device_id, name):
        p = PhoneSignaling(TESTS_DIR, self.cp.url, os.path.join(self.world.obs.work, "phone-%s.txt" % device_id),
                           device_id, name)
        self.phones.append(p)
        return p

    def settings(self, **values):
        """Changes settings and waits (bounded) for a few output frames: OBS runs the update of a
        video source on its video thread before it renders the next frame."""
        before = (self.probe.status() or {}).get("frames", 0)
        self.probe.command({"cmd": "update", "source": SOURCE, "settings": values})
        wait_until(lambda: (self.probe.status() or {}).get("frames", 0) > before + 5, 20)

    def output(self, settle=1.5):
        """LIVE, FROZEN or what a still picture shows, from two frames read `settle` s apart."""
        first = self.probe.frame_after((self.probe.frame() or (0,))[0])
        time.sleep(settle)
        second = self.probe.frame_after(first[0]) if first else None
        if not first or not second:
            return "no output"
        kind = looks(second)
        if kind == "picture":
            return LIVE if camera_area_changes(first, second) else FROZEN
        return kind

    def expect_output(self, want, what, timeout=20):
        """Waits (bounded) for the output to become `want`."""
        got = wait_until(lambda: (lambda o: o if o == want else None)(self.output()), timeout, step=0.2)
        self.c.expect(got == want, "%s: OBS shows %s (got %s)" % (what, want, got or self.output()))

    def receiver_sent(self):
        """Messages the plug-in sent since the last call: [(type, payload)]."""
        events = self.cp.events(self.since)
        self.since += len(events)
        return _receiver_messages(events)

    def live_with(self, phone, what):
        """Pairs `phone` and streams Chromium through it; returns the pair_accept or None."""
        answer = pair(phone, self.code)
        if not self.c.expect(answer is not None and answer["type"] == "pair_accept", what + ": pair_accept"):
            return None
        if self.camera is None:
            self.camera = ChromiumCamera(TESTS_DIR, os.path.join(self.world.obs.work, "chromium.txt"))
        connected = offer_and_connect(phone, self.camera)
        self.c.expect(connected is not None, what + ": Chromium's offer answered and ICE connected")
        self.expect_output(LIVE, what + ": streaming")
        return answer

    def reset(self):
        """Ends every pairing and shows the card again, for the next case."""
        if self.camera:
            self.camera.send({"type": "stop"})
            self.camera.next(lambda e: e.get("type") == "stopped", 30)
        for p in self.phones:
            p.close()
        self.phones = []
        wait_until(lambda: not self.cp.state()["sessions"], 30)
        # A pairing can outlive its phone's signaling (offline while live): whichever phone holds
        # the source asks again and unpairs.
        for device in ("phone-a", "phone-b"):
            p = self.phone(device, "Cleanup")
            answer = pair(p, self.code)
            if answer and answer["type"] == "pair_accept":
                p.send({"cmd": "unpair", "reason": "user"})
            p.close()
        self.phones = []
        wait_until(lambda: not self.cp.state()["sessions"], 30)
        self.probe.command({"cmd": "button", "source": SOURCE, "property": "reset_pairing_overlay"})
        self.settings(on_disconnect=0, allow_remote_takeover=False)
        self.expect_output(IDLE, "after reset")
        self.receiver_sent()


def _receiver_messages(events):
    out = []
    for e in events:
        if e["kind"] == "ws_message" and e["role"] == "receiver":
            msg = json.loads(e["text"])
            out.append((msg.get("type"), msg.get("payload", {})))
    return out


def types(messages, *wanted):
    return [t for t, _ in messages if t in wanted]


def case_busy_and_takeover(t):
    c = t.c
    a = t.phone("phone-a", "Phone A")
    t.live_with(a, "busy")
    b = t.phone("phone-b", "Phone B")
    t.receiver_sent()
    for allow, force in ((False, False), (False, True), (True, False)):
        t.settings(allow_remote_takeover=allow)
        answer = pair(b, t.code, force_takeover=force)
        what = "busy (takeover allowed %s, forced %s)" % (allow, force)
        p = (answer or {}).get("payload", {})
        c.expect(answer is not None and answer["type"] == "pair_reject" and p.get("status_code") == 409
                 and p.get("error_code") == "CHANNEL_BUSY" and p.get("message") == "Source is already in use"
                 and p.get("active_device_name") == "Phone A",
                 what + ": pair_reject 409 CHANNEL_BUSY naming Phone A: %r" % (p,))
        t.expect_output(LIVE, what + ": phone A keeps streaming")
    sent = t.receiver_sent()
    c.expect(types(sent, "pair_reject") == ["pair_reject"] * 3 and not types(sent, "unpair", "pair_accept"),
             "busy: the control plane saw three pair_reject and nothing else of the pairing: %r"
             % types(sent, "pair_reject", "pair_accept", "unpair"))

    t.settings(allow_remote_takeover=True)
    answer = pair(b, t.code, force_takeover=True)
    c.expect(answer is not None and answer["type"] == "pair_accept", "takeover allowed: phone B accepted")
    sent = t.receiver_sent()
    c.expect(types(sent, "pair_accept", "unpair", "pair_reject") == ["pair_accept"],
             "takeover: the control plane saw one pair_accept and no unpair: %r"
             % types(sent, "pair_accept", "unpair", "pair_reject"))
    c.expect(a.next(lambda e: e.get("type") == "unpair", 3) is None, "takeover: phone A receives no unpair")
    # Phone A's peer is gone without an unpair: its last frame stays.
    t.expect_output(FROZEN, "takeover: phone A's stream ends")
    t.reset()


def case_repeat_request(t):
    c = t.c
    a = t.phone("phone-a", "Phone A")
    first = t.live_with(a, "repeat")
    t.receiver_sent()
    again = pair(a, t.code)
    c.expect(again is not None and again["type"] == "pair_accept", "repeat: the same phone is accepted again")
    if first and again:
        c.expect(first["payload"].get("session_id") != again["payload"].get("session_id"),
                 "repeat: the new session id replaces the old one")
    sent = t.receiver_sent()
    c.expect(types(sent, "pair_accept", "unpair", "pair_reject") == ["pair_accept"],
             "repeat: the control plane saw one pair_accept: %r" % types(sent, "pair_accept", "unpair", "pair_reject"))
    t.expect_output(LIVE, "repeat: the peer stays and the stream goes on")
    t.reset()


def case_unpair(t):
    c = t.c
    # Before any video: the card stays.
    a = t.phone("phone-a", "Phone A")
    answer = pair(a, t.code)
    c.expect(answer is not None and answer["type"] == "pair_accept", "unpair before video: accepted")
    a.send({"cmd": "unpair", "reason": "user"})
    t.expect_output(IDLE, "unpair before video")
    t.reset()
    for on_disconnect, want in ((0, BLACK), (1, TRANSPARENT), (2, FROZEN)):
        t.settings(on_disconnect=on_disconnect)
        a = t.phone("phone-a", "Phone A")
        t.live_with(a, "unpair (on_disconnect %d)" % on_disconnect)
        t.receiver_sent()
        a.send({"cmd": "unpair", "reason": "user"})
        t.expect_output(want, "unpair while live, on_disconnect %d" % on_disconnect)
        sent = t.receiver_sent()
        c.expect(not types(sent, "unpair", "pair_accept", "pair_reject"),
                 "unpair: the plug-in sends nothing back: %r" % types(sent, "unpair", "pair_accept", "pair_reject"))
        t.reset()


def case_channel_regeneration(t):
    c = t.c
    # From the control plane: the pairing ends, the code stays.
    t.settings(on_disconnect=1)
    a = t.phone("phone-a", "Phone A")
    accept = t.live_with(a, "regenerated by the control plane")
    session = (accept or {}).get("payload", {}).get("session_id", "")
    t.receiver_sent()
    t.cp.send_receivers("channel_regenerated", {"session_id": session, "source_uuid": t.uuid})
    t.expect_output(TRANSPARENT, "channel regenerated by the control plane, on_disconnect 1")
    source = t.probe.source(SOURCE)
    c.expect(source and source["settings"].get("channel_code") == t.code, "the source keeps its code")
    sent = t.receiver_sent()
    c.expect(not types(sent, "unpair", "channel_regenerated"), "the plug-in answers nothing: %r"
             % types(sent, "unpair", "channel_regenerated"))
    b = t.phone("phone-b", "Phone B")
    answer = pair(b, t.code)
    c.expect(answer is not None and answer["type"] == "pair_accept", "the source is free again: phone B accepted")
    t.reset()

    # From the button: a new code, channel_regenerated with the old one, no unpair.
    t.settings(on_disconnect=0)
    a = t.phone("phone-a", "Phone A")
    t.live_with(a, "regenerated by the button")
    t.receiver_sent()
    old = t.code
    t.probe.command({"cmd": "button", "source": SOURCE, "property": "regen_channel_code"})
    new = wait_until(lambda: (lambda s: s["settings"]["channel_code"] if s and s["settings"].get("channel_code") != old
                              else None)(t.probe.source(SOURCE)), 20)
    c.expect(new is not None, "regenerate: the settings hold a new code %r" % new)
    regen = wait_until(lambda: [p for ty, p in t.receiver_sent() if ty == "channel_regenerated"], 20)
    c.expect(bool(regen), "regenerate: the control plane saw channel_regenerated")
    if regen:
        c.expect(str(regen[0]).find(old) >= 0 and str(regen[0]).find(new or "?") >= 0,
                 "channel_regenerated names the old and the new code: %r" % regen[0])
    c.expect(a.next(lambda e: e.get("type") == "channel_regenerated", 20) is not None,
             "regenerate: the phone hears channel_regenerated from the control plane")
    c.expect(a.next(lambda e: e.get("type") == "unpair", 2) is None, "regenerate: the phone receives no unpair")
    t.expect_output(BLACK, "regenerated while live, on_disconnect 0")
    c.expect(wait_until(lambda: new in t.cp.state()["sources"], 20), "the control plane routes the new code")
    t.code = new or t.code
    t.reset()


def case_signaling_offline(t):
    c = t.c
    # While live: nothing changes.
    a = t.phone("phone-a", "Phone A")
    t.live_with(a, "offline while live")
    t.receiver_sent()
    a.close()
    t.phones.remove(a)
    time.sleep(2)
    t.expect_output(LIVE, "phone's signaling offline while live: the stream goes on")
    b = t.phone("phone-b", "Phone B")
    answer = pair(b, t.code)
    c.expect(answer is not None and answer["type"] == "pair_reject",
             "offline while live: the source stays paired (phone B is rejected)")
    t.reset()

    # While connecting (offer answered, ICE not connected): the pairing ends.
    a = t.phone("phone-a", "Phone A")
    answer = pair(a, t.code)
    c.expect(answer is not None and answer["type"] == "pair_accept", "offline while connecting: accepted")
    t.camera.send({"type": "start", "width": 1280, "height": 720})
    offer = t.camera.next(lambda e: e.get("type") == "offer", 60)
    a.send({"cmd": "offer", "sdp": offer["sdp"]})
    c.expect(a.message("sdp_answer", 30) is not None, "offline while connecting: the offer is answered")
    a.close()
    t.phones.remove(a)
    b = t.phone("phone-b", "Phone B")
    answer = wait_until(lambda: (lambda r: r if r and r["type"] == "pair_accept" else None)(pair(b, t.code)), 20,
                        step=1)
    c.expect(answer is not None, "offline while connecting: the pairing ended (phone B is accepted)")
    t.expect_output(IDLE, "offline while connecting: the card stays")
    t.reset()


def case_offer_of_another_session(t):
    c = t.c
    a = t.phone("phone-a", "Phone A")
    answer = pair(a, t.code)
    c.expect(answer is not None and answer["type"] == "pair_accept", "other session: accepted")
    t.camera.send({"type": "start", "width": 1280, "height": 720})
    offer = t.camera.next(lambda e: e.get("type") == "offer", 60)
    t.receiver_sent()
    t.cp.send_receivers("sdp_offer", {"session_id": "another-session", "source_uuid": t.uuid, "sdp": offer["sdp"],
                                      "ice_restart": False, "use_pweave": False})
    time.sleep(3)
    sent = t.receiver_sent()
    c.expect(not types(sent, "sdp_answer", "ice_candidate"), "other session: no answer and no candidate: %r"
             % types(sent, "sdp_answer", "ice_candidate"))
    t.expect_output(IDLE, "other session: the card stays")
    # The real session still works.
    a.send({"cmd": "offer", "sdp": offer["sdp"]})
    c.expect(a.message("sdp_answer", 30) is not None, "other session: the phone's own offer is answered")
    t.reset()


def refused(sdp):
    """The offer with its media lines' directions taken out: webrtcbin would answer every media
    line of it with port 0, so the plug-in gives it no answer."""
    return "".join(line + "\r\n" for line in sdp.splitlines()
                   if line and line not in ("a=sendonly", "a=sendrecv"))


def case_refused_offers(t):
    c = t.c
    a = t.phone("phone-a", "Phone A")
    answer = pair(a, t.code)
    c.expect(answer is not None and answer["type"] == "pair_accept", "refused offers: accepted")
    # The first offer is refused; the phone's next offer is answered and streams.
    t.camera.send({"type": "start", "width": 1280, "height": 720})
    offer = t.camera.next(lambda e: e.get("type") == "offer", 60)
    a.send({"cmd": "offer", "sdp": refused(offer["sdp"])})
    c.expect(a.message("sdp_answer", 3) is None, "refused offers: the refused first offer gets no answer")
    c.expect(answer_and_connect(a, t.camera, offer["sdp"]) is not None,
             "refused offers: the next offer is answered and ICE connects")
    t.expect_output(LIVE, "refused offers: streaming after a refused first offer")
    # A refused re-offer during the live session leaves the picture live, and the phone's next
    # re-offer is answered.
    t.camera.send({"type": "reoffer"})
    again = t.camera.next(lambda e: e.get("type") == "offer", 30)
    a.send({"cmd": "offer", "sdp": refused(again["sdp"])})
    c.expect(a.message("sdp_answer", 3) is None, "refused offers: the refused re-offer gets no answer")
    t.expect_output(LIVE, "refused offers: live after a refused re-offer")
    a.send({"cmd": "offer", "sdp": again["sdp"]})
    reply = a.message("sdp_answer", 30)
    c.expect(reply is not None, "refused offers: the next re-offer is answered")
    if reply:
        t.camera.send({"type": "answer", "sdp": reply["payload"]["sdp"]})
    t.expect_output(LIVE, "refused offers: live after the re-offer")
    # Two refused re-offers in a row end the peer, which says nothing more: OBS shows at once what
    # the disconnect setting asks for, not the last frame.
    t.settings(on_disconnect=1)
    for n in (1, 2):
        t.camera.send({"type": "reoffer"})
        again = t.camera.next(lambda e: e.get("type") == "offer", 30)
        a.send({"cmd": "offer", "sdp": refused(again["sdp"])})
        c.expect(a.message("sdp_answer", 3) is None, "refused offers: refused re-offer %d gets no answer" % n)
    t.expect_output(TRANSPARENT, "refused offers: two refusals in a row end the stream, on_disconnect 1")
    t.reset()


CASES = [case_busy_and_takeover, case_repeat_request, case_unpair, case_channel_regeneration,
         case_signaling_offline, case_offer_of_another_session, case_refused_offers]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--install", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--vault-writer", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    t = Pairing(args)
    c = t.c
    try:
        t.code = t.world.start(c)
        if t.code:
            t.uuid = t.probe.source(SOURCE)["settings"]["source_uuid"]
            t.camera = ChromiumCamera(TESTS_DIR, os.path.join(t.world.obs.work, "chromium.txt"))
            t.expect_output(IDLE, "a new source")
            for case in CASES:
                if args.only and not any(o in case.__name__ for o in args.only.split(",")):
                    continue
                print("--- " + case.__name__, flush=True)
                case(t)
    finally:
        t.world.camera = t.camera
        for p in t.phones:
            p.close()
        t.world.stop(c)
    if c.failures:
        print("\n%d failed" % len(c.failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
