"""What the card tests read in OBS's output: colours of the card, pixel look-ups on the probe's
frames, PNG files for zbarimg and for a reviewer, and the OBS profile setting that keeps the
output in full-range RGB."""

import os
import subprocess

CARD = (23, 23, 26)
WHITE = (255, 255, 255)
DARK = (26, 20, 18)
BACKGROUND = (15, 15, 15)


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.failures.append(what)
        return ok


def use_rgb_output(obs):
    """Output in full-range BGRA: no chroma subsampling between the card and the read-back."""
    ini = os.path.join(obs.obs_config, "basic", "profiles", "NorvaneTest", "basic.ini")
    with open(ini) as f:
        text = f.read()
    with open(ini, "w") as f:
        f.write(text.replace("[Video]\n", "[Video]\nColorFormat=RGB\nColorRange=Full\n"))


def at(frame, x, y):
    _, _, w, _, pixels = frame
    i = (y * w + x) * 4
    return tuple(pixels[i:i + 3])


def near(a, b, slack=2):
    return all(abs(p - q) <= slack for p, q in zip(a, b))


def save_png(frame, path):
    """OBS's RGBA output as PNG (ImageMagick), for zbarimg and for a reviewer."""
    _, _, w, h, pixels = frame
    subprocess.run(["convert", "-size", "%dx%d" % (w, h), "-depth", "8", "rgba:-", path], input=pixels, check=True)


def zbar(path):
    out = subprocess.run(["zbarimg", "--quiet", "--raw", path], capture_output=True, text=True)
    return out.stdout.strip()


def card_shown(frame):
    return frame and near(at(frame, 2, 2), BACKGROUND) and near(at(frame, 100, 600), CARD)


def card_with_qr(frame):
    """The card with the white box of its QR code."""
    return card_shown(frame) and near(at(frame, 803, 173), WHITE)


def card_without_qr(frame):
    """The card with the card colour where the QR box would be."""
    return card_shown(frame) and near(at(frame, 803, 173), CARD)
