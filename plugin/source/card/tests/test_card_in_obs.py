"""The idle card as OBS shows it: a camera source with the QR option in a scene of real OBS,
signed in against the control-plane stand-in; OBS's composed output is read back by the test
probe, its QR code decoded by zbarimg and its boxes and colours checked, then the QR option is
switched off. Then the source's "Google Account..." button opens the settings dialog with that
source chosen and its QR image (read back by zbarimg). Run inside a network namespace.
Usage: test_card_in_obs.py --install TREE --probe SO --vault-writer EXE --work DIR"""

import os
import sys

SOURCE_DIR = os.environ["NORVANE_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "obs"))
from camera_session import ControlPlane, wait_until, write_vault  # noqa: E402
from obs_test import Checks, parse_arguments  # noqa: E402
from card_frames import (BACKGROUND, CARD, DARK, SOURCE, WHITE, at, card_obs, card_with_qr,  # noqa: E402
                         card_without_qr, channel_code, near, save_png, zbar)


def main():
    args = parse_arguments("--vault-writer")
    obs, probe, widget = card_obs(args)
    cp = ControlPlane(os.path.join(SOURCE_DIR, "tests"), os.path.join(obs.work, "control_plane.txt"))
    write_vault(args.vault_writer, obs, cp, cp.issue_tokens())

    c = Checks()
    obs.start()
    try:
        code = channel_code(obs, probe, c)
        if not code:
            return 1

        # The card with its code: wait (bounded) for the QR box in OBS's output.
        frame = wait_until(lambda: (lambda f: f if card_with_qr(f) else None)(probe.frame()), 60)
        if not c.expect(frame is not None, "OBS's output shows the card with its QR box"):
            return 1
        c.expect((frame[2], frame[3]) == (1280, 720), "output is 1280x720 (got %dx%d)" % (frame[2], frame[3]))
        path = os.path.join(obs.work, "obs-card-qr.png")
        save_png(frame, path)
        obs.screenshot(os.path.join(obs.work, "obs-screen-card.png"))
        uri = "vivorovodu://pair?code=%s&v=1.2" % code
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
    c.obs_stopped(obs, rc)
    return c.exit_status(obs)


if __name__ == "__main__":
    sys.exit(main())
