"""The whole system on one machine, for scripts/run-obs.sh: the control-plane stand-in, OBS with
the module and a camera source in its scene, and Chromium as the phone, which pairs by the
source's channel code and streams its (fake) camera into it. Run it inside a network namespace
with only loopback up: nothing of it leaves the machine.

With --display OBS shows on that display and keeps running until the user closes it; otherwise
it runs under Xvfb, and the screenshots of the idle card, the live camera and the settings
dialog are written into --shots. The live source's telemetry text is printed either way.
"""

import argparse
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTS_DIR = os.path.join(ROOT, "tests")
sys.path.insert(0, os.path.join(TESTS_DIR, "obs"))
from camera_session import (ChromiumCamera, ControlPlane, PhoneSignaling, Probe, offer_and_connect,  # noqa: E402
                            pair, region_mean, wait_until, write_vault)
from obs_harness import ObsHarness, only_loopback  # noqa: E402

SOURCE = "Phone Camera"
PROBE_READY = "[norvane-test-probe] ready"
CARD = (23, 23, 26)
BACKGROUND = (15, 15, 15)


class DemoObs(ObsHarness):
    """OBS on the caller's display when there is one, else on its own Xvfb."""

    def __init__(self, work_dir, display):
        super().__init__(work_dir)
        self.own_display = display

    def _start_xvfb(self):
        if self.own_display:
            self.display = self.own_display
        else:
            super()._start_xvfb()


def say(text):
    print("[demo] " + text, flush=True)


def near(colour, want, slack=3):
    return all(abs(a - b) <= slack for a, b in zip(colour, want))


def shows_card(frame):
    return frame and near(region_mean(frame, 4, 4, 40, 40), BACKGROUND) and \
        near(region_mean(frame, 100, 580, 700, 620), CARD)


def shows_camera(frame):
    """Chromium's fake camera: a green picture where the card was."""
    if not frame:
        return False
    r, g, b = region_mean(frame, 900, 520, 1000, 580)
    return g > 80 and g > r + 40 and g > b + 40


class DialogDriver:
    """The test probe's widget commands (a FIFO in, "reply N: ..." lines in the OBS log)."""

    def __init__(self, obs, fifo):
        self.obs, self.fifo, self.serial = obs, fifo, 0

    def __call__(self, *words, timeout=60):
        self.serial += 1
        prefix = "[norvane-test-probe] reply %d: " % self.serial
        with open(self.fifo, "w") as f:
            f.write("%d %s\n" % (self.serial, " ".join(words)))
        found = wait_until(lambda: next((line[len(prefix):] for line in self.obs.log_lines()
                                         if line.startswith(prefix)), None), timeout)
        return found or ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--install", required=True, help="the module tree put down by cmake --install")
    ap.add_argument("--probe", required=True, help="the test probe module")
    ap.add_argument("--vault-writer", required=True)
    ap.add_argument("--work", required=True, help="OBS configuration and logs of the demo")
    ap.add_argument("--shots", required=True, help="folder for the screenshots (without a display)")
    ap.add_argument("--display", default="", help="X display to show OBS on (none: Xvfb)")
    ap.add_argument("--seconds", type=float, default=0, help="with a display: stop OBS after this long")
    args = ap.parse_args()
    if not only_loopback():
        sys.exit("run_obs_demo.py runs only inside a network namespace with nothing but loopback")

    obs = DemoObs(args.work, args.display)
    obs.prepare_config([{"id": "norvane_cam_source", "name": SOURCE, "settings": {"show_idle_qr": True}}])
    obs.install_user_plugin("norvane-cam", args.install)
    obs.install_probe(args.probe)
    probe = Probe(os.path.join(obs.work, "probe"))
    fifo = os.path.join(obs.work, "probe-commands")
    os.mkfifo(fifo)
    obs.env_extra.update(probe.env())
    obs.env_extra["NORVANE_PROBE_COMMANDS"] = fifo
    if args.display:
        # OBS gets a home of its own: it still needs the display's key.
        xauthority = os.environ.get("XAUTHORITY") or os.path.expanduser("~/.Xauthority")
        if os.path.exists(xauthority):
            obs.env_extra["XAUTHORITY"] = xauthority
    dialog = DialogDriver(obs, fifo)
    if not args.display:
        os.makedirs(args.shots, exist_ok=True)
    shots = {} if args.display else {name: os.path.join(args.shots, name + ".png")
                                     for name in ("obs-idle-card", "obs-live-camera", "obs-settings-dialog")}

    cp = ControlPlane(TESTS_DIR, os.path.join(obs.work, "control_plane.txt"))
    write_vault(args.vault_writer, obs, cp, cp.issue_tokens())
    say("control plane on %s (TLS front %s); OBS signed in as streamer@example.org" % (cp.url, cp.tls_url))
    phone = camera = None
    status = 1
    obs.start()
    try:
        if not obs.wait_for_log(PROBE_READY, 180):
            raise RuntimeError("OBS did not finish loading; see " + obs.output_path)
        source = wait_until(lambda: (lambda s: s if s and s["settings"].get("channel_code") else None)(
            probe.source(SOURCE)), 90)
        if not source:
            raise RuntimeError("the camera source got no channel code")
        code = source["settings"]["channel_code"]
        if not wait_until(lambda: code in cp.state()["sources"], 90):
            raise RuntimeError("the control plane never saw channel code " + code)
        say("source \"%s\" registered with channel code %s" % (SOURCE, code))

        if not wait_until(lambda: shows_card(probe.frame()), 60):
            raise RuntimeError("OBS's output never showed the idle card")
        if "obs-idle-card" in shots:
            obs.screenshot(shots["obs-idle-card"])
            say("screenshot: " + shots["obs-idle-card"])

        phone = PhoneSignaling(TESTS_DIR, cp.url, os.path.join(obs.work, "phone.txt"))
        answer = pair(phone, code)
        if not answer or answer["type"] != "pair_accept":
            raise RuntimeError("pairing refused: %r" % (answer,))
        say("the phone paired with %s" % code)
        camera = ChromiumCamera(TESTS_DIR, os.path.join(obs.work, "chromium.txt"))
        if not offer_and_connect(phone, camera):
            raise RuntimeError("Chromium's call did not connect")
        # As when the user confirms the property sheet: the scene item takes its bounds.
        probe.command({"cmd": "update", "source": SOURCE, "settings": {}})
        if not wait_until(lambda: shows_camera(probe.frame()), 60):
            raise RuntimeError("OBS's output never showed Chromium's camera")
        say("OBS shows Chromium's camera")
        if "obs-live-camera" in shots:
            obs.screenshot(shots["obs-live-camera"])
            say("screenshot: " + shots["obs-live-camera"])

        last = [""]

        def live_telemetry():
            last[0] = probe.command({"cmd": "properties", "source": SOURCE})["settings"].get("live_telemetry", "")
            # Each reading asks the runtime for fresh statistics, and a bit rate needs two of them:
            # wait for a measured frame rate and bit rate.
            return ("State: Live" in last[0] and "Video: " in last[0] and " @ 0.0 fps" not in last[0]
                    and " | 0 kbps" not in last[0])
        wait_until(live_telemetry, 30, step=0.5)
        print("telemetry of \"%s\":\n%s" % (SOURCE, last[0] or "(no telemetry text)"), flush=True)

        # The source's "Google Account..." button opens the dialog with this source chosen.
        probe.command({"cmd": "button", "source": SOURCE, "property": "open_global_settings"})
        if wait_until(lambda: dialog("find", "GlobalSettingsDialog") == "yes", 60):
            dialog("click", "advanced_button")
            wait_until(lambda: dialog("text", "advanced_panel").endswith("visible=1]"), 30)
            say("settings dialog: " + dialog("text", "account_label").rsplit(" [", 1)[0] + ", source " +
                dialog("text", "channel_code_label").rsplit(" [", 1)[0])
            time.sleep(1)
            if "obs-settings-dialog" in shots:
                obs.screenshot(shots["obs-settings-dialog"])
                say("screenshot: " + shots["obs-settings-dialog"])
            if not args.display:
                dialog("click", "close_button")
        else:
            say("the settings dialog did not open")

        status = 0
        if args.display:
            if args.seconds:
                time.sleep(args.seconds)
            else:
                say("OBS is running; close it to end the demo")
                obs.obs.wait()
    except RuntimeError as e:
        say("failed: %s" % e)
    finally:
        for part in (camera, phone):
            if part:
                part.close()
        rc = obs.stop()
        cp.stop()
        lines = [line for line in obs.log_lines() if "[norvane-cam]" in line]
        say("module log lines:\n" + "\n".join(lines[-20:]))
        if rc not in (0, None) and status == 0:
            say("OBS exited with %r" % rc)
    return status


if __name__ == "__main__":
    sys.exit(main())
