"""What the card tests share: OBS with a camera source showing its card, output in full-range
RGB, and what they read in that output: colours of the card, pixel look-ups on the probe's
frames, PNG files for zbarimg and for a reviewer. Import after tests/obs is on sys.path."""

import os
import subprocess

from camera_session import Probe, ProbeLines, wait_until
from obs_harness import ObsHarness

SOURCE = "Phone Camera"
CARD = (23, 23, 26)
WHITE = (255, 255, 255)
DARK = (26, 20, 18)
BACKGROUND = (15, 15, 15)


def card_obs(args, **scenes):
    """OBS with the module and the probe installed and one camera source with the QR option, in
    scenes as ObsHarness.prepare_config takes them: (obs, probe, probe's line commands)."""
    obs = ObsHarness(args.work)
    obs.prepare_config([{"id": "norvane_cam_source", "name": SOURCE, "settings": {"show_idle_qr": True}}], **scenes)
    use_rgb_output(obs)
    obs.install_user_plugin("norvane-cam", args.install)
    obs.install_probe(args.probe)
    probe = Probe(os.path.join(obs.work, "probe"))
    obs.env_extra.update(probe.env())
    return obs, probe, ProbeLines(obs)


def channel_code(obs, probe, c):
    """The source's channel code once OBS has loaded and the source has one; None after a failed
    check."""
    if not c.expect(obs.wait_for_log("[norvane-test-probe] ready", 120), "OBS finished loading"):
        return None
    source = wait_until(lambda: (lambda s: s if s and s["settings"].get("channel_code") else None)(
        probe.source(SOURCE)), 60)
    if not c.expect(source is not None, "the source has a channel code"):
        return None
    return source["settings"]["channel_code"]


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
