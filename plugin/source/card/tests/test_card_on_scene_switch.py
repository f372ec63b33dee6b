"""The idle card of a camera source that OBS does not show at first: real OBS starts on an empty
scene while the source, with the QR option, sits in another one. The card the source output at
creation was never drawn, so OBS has dropped it; once OBS has rendered for a while the test
switches to the source's scene and expects the card with its QR code (read by zbarimg) in OBS's
output. Then, with the source's scene left again, the QR option is switched off while nothing
shows the source, and switching back must show the card without the QR code, not the picture
drawn before. Run inside a network namespace.
Usage: test_card_on_scene_switch.py --install TREE --probe SO --work DIR"""

import os
import sys
import time

SOURCE_DIR = os.environ["NORVANE_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "obs"))
from camera_session import wait_until  # noqa: E402
from obs_test import Checks, parse_arguments  # noqa: E402
from card_frames import SOURCE, card_obs, card_with_qr, card_without_qr, channel_code, save_png, zbar  # noqa: E402

EMPTY_SCENE = "Scene"
CAMERA_SCENE = "Camera Scene"
# OBS renders 30 frames a second; this many frames rendered means the dropped frame is long gone.
FRAMES_BEFORE_SWITCH = 60


def transparent(frame):
    return frame and not any(frame[4])


def opaque(frame):
    return frame[4][3] == 255


def main():
    args = parse_arguments()
    # OBS starts on the first scene, which is empty.
    obs, probe, probe_line = card_obs(args, scene_items=[], other_scenes=[(CAMERA_SCENE, [{"name": SOURCE}])])
    c = Checks()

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

    obs.start()
    try:
        code = channel_code(obs, probe, c)
        if not code:
            return 1
        uri = "vivorovodu://pair?code=%s&v=1.2" % code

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
    c.obs_stopped(obs, rc)
    return c.exit_status(obs)


if __name__ == "__main__":
    sys.exit(main())
