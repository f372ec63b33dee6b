"""The settings dialog inside real OBS Studio under Xvfb: opened from the Tools menu, its compact
and advanced sizes, the logo's colours, sign-in against the control-plane stand-in (through the
browser stand-in), sign-out, a sign-in left pending when the dialog closes, and a failed save.
The test probe module drives the widgets by object name and saves their pictures into --work.
Run inside a network namespace. Usage: test_dialog_in_obs.py --install TREE --probe SO --work DIR"""

import json
import os
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.environ["NORVANE_SOURCE_DIR"], "tests", "obs"))
from camera_session import ProbeLines, wait_until  # noqa: E402
from obs_harness import ObsHarness  # noqa: E402
from obs_test import Checks, parse_arguments  # noqa: E402

SOURCE_DIR = os.environ["NORVANE_SOURCE_DIR"]
MENU_ITEM = "Vivorov Odu Settings..."
PROBE_READY = "[norvane-test-probe] ready"
EMAIL = "streamer@example.org"


class ControlPlane:
    """tests/control_plane/control_plane.py on a free loopback port."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(SOURCE_DIR, "tests", "control_plane",
                                                                   "control_plane.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        self.url = "http://127.0.0.1:%s" % line[1]

    def configure(self, **config):
        req = urllib.request.Request(self.url + "/_test/config", data=json.dumps(config).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(req, timeout=30) as r:
            r.read()

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def until(check, timeout=60):
    """Whether check holds within timeout seconds."""
    return bool(wait_until(check, timeout, 0.3))


def pixel(path, x, y):
    """RRGGBB of one pixel of a PNG (ImageMagick)."""
    out = subprocess.run(["convert", path, "-format", "%%[hex:p{%d,%d}]" % (x, y), "info:"],
                         capture_output=True, text=True, check=True).stdout.strip()
    return out[:6].upper()


def main():
    args = parse_arguments()

    obs = ObsHarness(args.work)
    obs.prepare_config()
    obs.install_user_plugin("norvane-cam", args.install)
    obs.install_probe(args.probe)
    shots = os.path.join(obs.work, "screenshots")
    browser = os.path.join(obs.work, "browser")
    bin_dir = os.path.join(obs.work, "bin")
    for d in (shots, browser, bin_dir):
        os.makedirs(d)
    os.symlink(os.path.join(SOURCE_DIR, "tests", "control_plane", "xdg-open"), os.path.join(bin_dir, "xdg-open"))
    # A silent probe ends the test: "" is an answer here ("boxes" with none open).
    probe = ProbeLines(obs, answers_required=True)
    obs.env_extra.update({"NORVANE_TEST_BROWSER_DIR": browser, "PATH": bin_dir + ":/usr/local/bin:/usr/bin:/bin"})

    cp = ControlPlane()
    with open(os.path.join(browser, "auth_server"), "w") as f:
        f.write(cp.url)
    with open(os.path.join(browser, "expected_origin"), "w") as f:
        f.write(os.environ.get("NORVANE_AUTH_ORIGIN", "https://accounts.google.com"))

    c = Checks()
    vault_dir = os.path.join(obs.config_home, "Norvane", "VivorovOdu")

    def open_dialog(name):
        c.expect(probe("tools", MENU_ITEM) == "ok", "Tools menu item triggered (%s)" % name)
        return c.expect(until(lambda: probe("find", "GlobalSettingsDialog") == "yes"), "dialog open (%s)" % name)

    def close_dialog(name):
        probe("click", "close_button")
        c.expect(until(lambda: probe("find", "GlobalSettingsDialog") == "no"), "dialog closed (%s)" % name)

    def grab(name, widget="GlobalSettingsDialog"):
        path = os.path.join(shots, name + ".png")
        c.expect(probe("grab", widget, path) == "ok", "screenshot " + path)
        return path

    obs.start()
    try:
        if not c.expect(obs.wait_for_log(PROBE_READY, 120), "OBS finished loading (probe ready)"):
            raise RuntimeError("OBS did not start")

        # Tools menu, no source: empty list, the QR area asks for a source.
        open_dialog("tools menu")
        c.expect(probe("items", "source_combo") == " [current=-1]", "no source listed")
        c.expect(probe.text("qr_label") == "Add a Vivorov Odu source first", "QR area asks for a source")
        c.expect(probe.text("channel_code_label") == "No active source", "code label: No active source")
        c.expect(probe.text("account_label") == "Not signed in", "not signed in")
        c.expect(probe("text", "sign_out_button").endswith("[enabled=0 visible=1]"), "Sign Out disabled")
        compact = probe("size", "GlobalSettingsDialog")
        grab("dialog_compact")
        obs.screenshot(os.path.join(shots, "obs_with_dialog.png"))

        logo = grab("logo", "TarmelokLogoWidget")
        for x, y, colour in ((13, 15, "EDEDED"), (28, 28, "EDEDED"), (26, 14, "FF8A3D"), (19, 15, "0F0F0F"),
                             (34, 8, "0F0F0F")):
            got = pixel(logo, x, y)
            c.expect(got == colour, "logo pixel %d,%d is %s (got %s)" % (x, y, colour, got))

        probe("click", "advanced_button")
        c.expect(until(lambda: probe("text", "advanced_panel").endswith("visible=1]")), "advanced panel shown")
        c.expect(until(lambda: probe.text("advanced_button") == "Hide Advanced"), "button reads Hide Advanced")
        advanced = probe("size", "GlobalSettingsDialog")
        c.expect(int(advanced.split("x")[1]) > int(compact.split("x")[1]) + 200,
                 "advanced size %s is taller than compact %s" % (advanced, compact))
        grab("dialog_advanced")
        probe("click", "advanced_button")
        c.expect(until(lambda: probe("size", "GlobalSettingsDialog") == compact),
                 "back to the compact size " + compact)
        c.expect(probe.text("advanced_button") == "Advanced...", "button reads Advanced... again")

        # A sign-in left pending when the dialog closes: the user walks away from the browser.
        cp.configure(auth_mode="none")
        probe("click", "advanced_button")
        probe("set", "control_plane_url_edit", "  " + cp.url + "  ")
        probe("click", "sign_in_button")
        c.expect(until(lambda: probe.text("account_label") == "Waiting for Google sign-in in browser..."),
                 "waiting for the browser")
        c.expect(probe("text", "sign_in_button").endswith("[enabled=0 visible=1]"), "Sign in disabled meanwhile")
        grab("dialog_sign_in_pending")
        visit_file = None

        def visited():
            nonlocal visit_file
            names = [n for n in os.listdir(browser) if n.startswith("visit-") and n.endswith(".json")]
            visit_file = os.path.join(browser, names[0]) if names else None
            return visit_file is not None
        c.expect(until(visited), "the browser was opened")
        close_dialog("while the sign-in is pending")
        # The user comes back to the browser later and completes the sign-in there.
        with open(visit_file) as f:
            auth_url = json.load(f)["argv"][0]
        os.remove(visit_file)
        cp.configure(auth_mode="grant")
        env = dict(os.environ, NORVANE_TEST_BROWSER_DIR=browser)
        subprocess.run([os.path.join(bin_dir, "xdg-open"), auth_url], env=env, check=True, timeout=60)
        time.sleep(2)
        c.expect(probe("boxes") == "", "no message box after the dialog closed")

        # Reopened once the signaling is up: the account is connected.
        def connected_on_reopen():
            open_dialog("reopen")
            text = probe.text("account_label")
            if text == "Signed in as: %s (Connected)" % EMAIL:
                return True
            close_dialog("not connected yet: " + text)
            return False
        c.expect(until(connected_on_reopen, 90), "Signed in as: %s (Connected)" % EMAIL)
        c.expect(probe("text", "sign_out_button").endswith("[enabled=1 visible=1]"), "Sign Out enabled")
        grab("dialog_signed_in")

        probe("click", "sign_out_button")
        c.expect(until(lambda: probe.text("account_label") == "Not signed in"), "signed out")
        c.expect(probe("text", "sign_out_button").endswith("[enabled=0 visible=1]"), "Sign Out disabled again")
        grab("dialog_signed_out")

        # Sign-in by the button, to its end in the open dialog.
        probe("click", "sign_in_button")
        c.expect(until(lambda: probe("text", "sign_in_button").endswith("[enabled=1 visible=1]")),
                 "Sign in enabled again after the sign-in")
        account = probe.text("account_label")
        c.expect(account in ("Signed in as: %s (Connected)" % EMAIL, "Signed in as: %s (Connecting...)" % EMAIL),
                 "account line after sign-in: " + account)
        c.expect(probe("boxes") == "", "no warning after a good sign-in")
        grab("dialog_after_sign_in")

        # A save that cannot write the vault warns with the manager's message; the form stays.
        probe("click", "advanced_button")
        probe("set", "turn_username_edit", " typed name ")
        os.rename(vault_dir, vault_dir + ".moved")
        with open(vault_dir, "w") as f:
            f.write("not a folder")
        probe("click", "save_button")
        boxes = ""

        def box_open():
            nonlocal boxes
            boxes = probe("boxes")
            return boxes != ""
        c.expect(until(box_open), "a message box opened")
        c.expect(boxes.startswith("Save Failed|") and len(boxes) > len("Save Failed|"),
                 "Save Failed with a message: " + boxes)
        obs.screenshot(os.path.join(shots, "obs_save_failed.png"))
        probe("close-boxes")
        os.remove(vault_dir)
        os.rename(vault_dir + ".moved", vault_dir)
        c.expect(probe.text("turn_username_edit") == " typed name ", "the form keeps what was typed")
        grab("dialog_after_failed_save")
        close_dialog("end")
    except RuntimeError as e:
        c.expect(False, str(e))
    finally:
        rc = obs.stop()
        cp.stop()

    c.obs_stopped(obs, rc, "OBS exits with 0 after SIGINT (got %r)")
    return c.exit_status(obs, log_lines=200, output_chars=6000)


if __name__ == "__main__":
    sys.exit(main())
