"""The idle card of a camera source that OBS does not show at first: real OBS starts on an empty
scene while the source, with the QR option, sits in another one. The card the source output at
creation was never drawn, so OBS has dropped it; once OBS has rendered for a while the test
switches to the source's scene and expects the card with its QR code (read by zbarimg) in OBS's
output. Then, with the source's scene left again, the QR option is switched off while nothing
shows the source, and switching back must show the card without the QR code, not the picture
drawn before. Run inside a network namespace.
Usage: test_card_on_scene_switch.py --install TREE --probe SO --work DIR"""

import argparse
import os
import sys
import time

SOURCE_DIR = os.environ["NORVANE_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "obs"))
from camera_session import Probe, ProbeLines, wait_until  # noqa: E402
from obs_harness import ObsHarness  # noqa: E402
from card_frames import Checks, card_with_qr, card_without_qr, save_png, use_rgb_output, zbar  # noqa: E402

SOURCE = "Phone Camera"
EMPTY_SCENE = "Scene"
CAMERA_SCENE = "Camera Scene"
# OBS renders 30 frames a second; this many frames rendered means the dropped frame is long gone.
FRAMES_BEFORE_SWITCH = 60


def transparent(frame):
    return frame and not any(frame[4])


def opaque(frame):
    return frame[4][3] == 255


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--install", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()

    obs = ObsHarness(args.work)
    # OBS starts on the first scene, which is empty.
    obs.prepare_config([{"id": "norvane_cam_source", "name": SOURCE, "settings": {"show_idle_qr": True}}],
                       scene_items=[], other_scenes=[(CAMERA_SCENE, [{"name": SOURCE}])])
    use_rgb_output(obs)
    obs.install_user_plugin("norvane-cam", args.install)
    obs.install_probe(args.probe)
    probe = Probe(os.path.join(obs.work, "probe"))
    obs.env_extra.update(probe.env())
    probe_line = ProbeLines(obs)

    def frames_later(count):
        """A frame rendered at least count frames after the newest one written so far."""
        first = wait_until(probe.frame, 60)
        return first and probe.frame_after(first[0] + count, 60)

    def switch_and_wait(scene, shown, what, png):
        c.expect(probe_line("scene", scene) == "ok", "the probe switches to %s" % scene)
        start = time.monotonic()
        # Opaque: past the transition's fade, so the screenshot shows the card as it stays.
        frame = wait_until(lambda: (lambda f: f if shown(f) and opaque(f) else None)(probe.frame()), 60)
        if not c.expect(frame is not None, what):
            last = probe.frame()
            if last:
                save_png(last, os.path.join(obs.work, "failed-" + png))
            return None
        print("     shown %.2f s after the switch" % (time.monotonic() - start), flush=True)
        path = os.path.join(obs.work, png)
        save_png(frame, path)
        return path

    c = Checks()
    obs.start()
    try:
        if not c.expect(obs.wait_for_log("[norvane-test-probe] ready", 120), "OBS finished loading"):
            return 1
        source = wait_until(lambda: (lambda s: s if s and s["settings"].get("channel_code") else None)(
            probe.source(SOURCE)), 60)
        if not c.expect(source is not None, "the source has a channel code"):
            return 1
        uri = "vivorovodu://pair?code=%s&v=1.2" % source["settings"]["channel_code"]

        frame = frames_later(FRAMES_BEFORE_SWITCH)
        if not c.expect(transparent(frame), "the empty scene's output is transparent after %d frames"
                        % FRAMES_BEFORE_SWITCH):
            return 1

        path = switch_and_wait(CAMERA_SCENE, card_with_qr, "switched to its scene, OBS's output shows the card "
                               "with its QR box", "obs-card-after-switch.png")
        if not path:
            return 1
        got = zbar(path)
        c.expect(got == uri, "zbarimg reads %s from OBS's output (got %r)" % (uri, got))

        # The option changes while no view draws the source: its new card is dropped like the first.
        c.expect(probe_line("scene", EMPTY_SCENE) == "ok", "the probe switches back to %s" % EMPTY_SCENE)
        c.expect(wait_until(lambda: transparent(probe.frame()), 60), "the empty scene's output is transparent again")
        probe.command({"cmd": "update", "source": SOURCE, "settings": {"show_idle_qr": False}})
        c.expect(transparent(frames_later(FRAMES_BEFORE_SWITCH)), "the output stays transparent after the update")
        path = switch_and_wait(CAMERA_SCENE, card_without_qr, "switched back, OBS's output shows the card without "
                               "its QR box", "obs-card-no-qr-after-switch.png")
        if path:
            c.expect(zbar(path) == "", "zbarimg finds no code in OBS's output")
    finally:
        rc = obs.stop()
    c.expect(rc == 0, "OBS exits with 0 (got %r)" % rc)
    c.expect(not obs.crash_reports(), "no crash report")
    if c.failures:
        print("\n--- OBS log ---\n" + "\n".join(obs.log_lines()[-100:]))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
