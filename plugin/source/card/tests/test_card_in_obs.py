"""The idle card as OBS shows it: a camera source with the QR option in a scene of real OBS,
signed in against the control-plane stand-in; OBS's composed output is read back by the test
probe, its QR code decoded by zbarimg and its boxes and colours checked, then the QR option is
switched off. Then the source's "Google Account..." button opens the settings dialog with that
source chosen and its QR image (read back by zbarimg). Run inside a network namespace.
Usage: test_card_in_obs.py --install TREE --probe SO --vault-writer EXE --work DIR"""

import argparse
import os
import sys

SOURCE_DIR = os.environ["NORVANE_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "obs"))
from camera_session import ControlPlane, Probe, ProbeLines, wait_until, write_vault  # noqa: E402
from obs_harness import ObsHarness  # noqa: E402
from card_frames import (BACKGROUND, CARD, DARK, WHITE, Checks, at, card_with_qr, card_without_qr,  # noqa: E402
                         near, save_png, use_rgb_output, zbar)

SOURCE = "Phone Camera"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--install", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--vault-writer", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()

    obs = ObsHarness(args.work)
    obs.prepare_config([{"id": "norvane_cam_source", "name": SOURCE, "settings": {"show_idle_qr": True}}])
    use_rgb_output(obs)
    obs.install_user_plugin("norvane-cam", args.install)
    obs.install_probe(args.probe)
    probe = Probe(os.path.join(obs.work, "probe"))
    obs.env_extra.update(probe.env())
    widget = ProbeLines(obs)
    cp = ControlPlane(os.path.join(SOURCE_DIR, "tests"), os.path.join(obs.work, "control_plane.txt"))
    write_vault(args.vault_writer, obs, cp, cp.issue_tokens())

    c = Checks()
    obs.start()
    try:
        if not c.expect(obs.wait_for_log("[norvane-test-probe] ready", 120), "OBS finished loading"):
            return 1
        source = wait_until(lambda: (lambda s: s if s and s["settings"].get("channel_code") else None)(
            probe.source(SOURCE)), 60)
        if not c.expect(source is not None, "the source has a channel code"):
            return 1
        code = source["settings"]["channel_code"]
        uri = "vivorovodu://pair?code=%s&v=1.2" % code

        # The card with its code: wait (bounded) for the QR box in OBS's output.
        frame = wait_until(lambda: (lambda f: f if card_with_qr(f) else None)(probe.frame()), 60)
        if not c.expect(frame is not None, "OBS's output shows the card with its QR box"):
            return 1
        c.expect((frame[2], frame[3]) == (1280, 720), "output is 1280x720 (got %dx%d)" % (frame[2], frame[3]))
        path = os.path.join(obs.work, "obs-card-qr.png")
        save_png(frame, path)
        obs.screenshot(os.path.join(obs.work, "obs-screen-card.png"))
        got = zbar(path)
        c.expect(got == uri, "zbarimg reads %s from OBS's output (got %r)" % (uri, got))
        # A channel code of the usual form is a 29-module symbol: 9-pixel modules, box 333 at 803,173.
        for x, y, colour, what in ((802, 300, CARD, "left of the box"), (803, 300, WHITE, "box's left edge"),
                                   (1135, 300, WHITE, "box's right edge"), (1136, 300, CARD, "right of the box"),
                                   (900, 172, CARD, "above the box"), (900, 505, WHITE, "box's bottom row"),
                                   (900, 506, CARD, "below the box"), (838, 209, WHITE, "quiet zone"),
                                   (839, 209, DARK, "finder's corner"), (839 + 62, 209, DARK, "finder's 7th module"),
                                   (839 + 63, 209, WHITE, "after the finder"), (839 + 20, 209 + 20, DARK, "finder's core"),
                                   (839 + 10, 209 + 10, WHITE, "finder's light ring"),
                                   (94, 84, (42, 42, 46), "card border"), (96, 86, CARD, "card"),
                                   (140, 134, BACKGROUND, "logo tile"), (150, 150, (237, 237, 237), "logo stroke"),
                                   (174, 150, (255, 138, 61), "logo dot")):
            got = at(frame, x, y)
            c.expect(near(got, colour), "%s at %d,%d is %s (got %s)" % (what, x, y, colour, got))

        # QR off: the area right of the text stays in the card colour.
        probe.command({"cmd": "update", "source": SOURCE, "settings": {"show_idle_qr": False}})
        plain = wait_until(lambda: (lambda f: f if card_without_qr(f) else None)(probe.frame()), 30)
        c.expect(plain is not None, "with the QR option off the QR area shows the card colour")
        if plain:
            save_png(plain, os.path.join(obs.work, "obs-card-no-qr.png"))
            off = [(x, y) for y in range(195, 520, 7) for x in range(790, 1150, 7) if not near(at(plain, x, y), CARD)]
            c.expect(not off, "no pixel of the QR area differs from the card colour (%d do)" % len(off))

        # The source's button: the dialog opens with this source chosen and shows its QR image.
        probe.command({"cmd": "button", "source": SOURCE, "property": "open_global_settings"})
        c.expect(bool(wait_until(lambda: widget("find", "GlobalSettingsDialog") == "yes", 60)), "the dialog opened")
        items = widget("items", "source_combo")
        c.expect(items == "%s (%s) [current=0]" % (SOURCE, code), "the source is listed and chosen: " + items)
        c.expect(widget("text", "channel_code_label").startswith(code + " ["), "the code label shows " + code)
        widget("click", "advanced_button")
        wait_until(lambda: widget("text", "advanced_panel").endswith("visible=1]"), 30)
        qr_path = os.path.join(obs.work, "dialog-qr-label.png")
        widget("grab", "qr_label", qr_path)
        got = zbar(qr_path)
        c.expect(got == uri, "zbarimg reads %s from the dialog's QR label (got %r)" % (uri, got))
        obs.screenshot(os.path.join(obs.work, "obs-screen-dialog.png"))
        widget("click", "close_button")
        c.expect(bool(wait_until(lambda: widget("find", "GlobalSettingsDialog") == "no", 60)), "the dialog closed")
    finally:
        rc = obs.stop()
        cp.stop()
    c.expect(rc == 0, "OBS exits with 0 (got %r)" % rc)
    c.expect(not obs.crash_reports(), "no crash report")
    if c.failures:
        print("\n--- OBS log ---\n" + "\n".join(obs.log_lines()[-100:]))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
