"""Real OBS loading a collection with a camera source while the desktop keyring holds the vault's
key and does not answer: OBS gets ready and the source shows its idle card and channel code
without waiting, the vault is left as it is, and once the keyring answers the account signs the
source in with the control plane. The keyring is the stand-in Secret Service on a session bus of
the test's own. Usage: test_camera_keyring.py --install TREE --probe SO --vault-writer EXE --work DIR"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS_DIR = os.path.dirname(HERE)
ROOT = os.path.dirname(TESTS_DIR)
sys.path.insert(0, HERE)
from camera_session import ControlPlane, Probe, wait_until  # noqa: E402
from obs_harness import ObsHarness  # noqa: E402
from obs_test import Checks  # noqa: E402

PROBE_READY = "[norvane-test-probe] ready"
LOADED = "[norvane-cam] Loaded plugin v1.2.0 (isolated wrapper ABI 0x00010200)"
SOURCE = "Phone Camera"
STAND_IN = os.path.join(ROOT, "plugin", "services", "settings", "tests", "stand_in_secret_service.py")


def start_session_bus(work):
    conf = os.path.join(work, "bus.conf")
    with open(conf, "w") as f:
        f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                "<busconfig><type>session</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>"
                '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n' % os.path.join(work, "bus"))
    bus = subprocess.Popen(["/usr/bin/dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + conf],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return bus, bus.stdout.readline().strip()


def count(path, word):
    try:
        with open(path) as f:
            return f.read().split().count(word)
    except OSError:
        return 0


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--install", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--vault-writer", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()

    obs = ObsHarness(args.work)
    obs.prepare_config([{"id": "norvane_cam_source", "name": SOURCE}])
    obs.install_user_plugin("norvane-cam", args.install)
    obs.install_probe(args.probe)
    probe = Probe(os.path.join(obs.work, "probe"))
    obs.env_extra.update(probe.env())
    cp = ControlPlane(TESTS_DIR, os.path.join(obs.work, "control_plane.txt"))
    bus, address = start_session_bus(obs.work)
    control = os.path.join(obs.work, "keyring")
    os.makedirs(control)
    keyring = subprocess.Popen(["/usr/bin/python3", STAND_IN, control], stdout=subprocess.PIPE, text=True,
                               env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address))
    c = Checks()
    try:
        if not c.expect(keyring.stdout.readline().strip() == "ready", "the stand-in keyring is up"):
            return c.exit_status(obs)
        # The vault, signed in, with its key in the keyring (not in a file beside it).
        tokens = cp.issue_tokens()
        env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(obs.work, "home"), "XDG_CONFIG_HOME": obs.config_home,
               "DBUS_SESSION_BUS_ADDRESS": address}
        os.makedirs(env["HOME"], exist_ok=True)
        vault = subprocess.run([args.vault_writer, cp.tls_url, tokens["access_token"], tokens["refresh_token"],
                                "streamer@example.org"], env=env, check=True, stdout=subprocess.PIPE, text=True,
                               timeout=60).stdout.strip()
        c.expect(not os.path.exists(os.path.join(os.path.dirname(vault), "vault.key")), "the key is in the keyring")
        before = read_bytes(vault)
        obs.env_extra["SSL_CERT_FILE"] = cp.ca
        obs.env_extra["DBUS_SESSION_BUS_ADDRESS"] = address

        # The keyring holds every search until the test lets it answer, as one waiting for its
        # unlock prompt does.
        with open(os.path.join(control, "delay"), "w") as f:
            f.write("hold")
        searches = os.path.join(control, "searches")
        asked_before, answered_before = count(searches, "search"), count(searches, "answer")
        start = time.monotonic()
        obs.start()
        ready = obs.wait_for_log(PROBE_READY, 120)
        ready_s = time.monotonic() - start
        c.expect(ready, "OBS finished loading while the keyring does not answer")
        # Waiting for the keyring ends only with D-Bus's 25 s time-out: a start that waited shows
        # here, however slow the machine (OBS alone gets ready in a few seconds).
        c.expect(ready_s < 25, "OBS got ready before a keyring call would have timed out (%.1f s)" % ready_s)
        c.expect(LOADED in obs.echoed_lines(), "the module loaded")
        source = wait_until(lambda: (lambda s: s if s and s["settings"].get("channel_code") else None)(
            probe.source(SOURCE)), 60)
        code_s = time.monotonic() - start
        c.expect(source is not None, "the source shows its channel code")
        # The card is light text on a dark panel: many distinct values, where black has one.
        card = wait_until(lambda: (lambda f: f if f and len(set(f[4][::4 * 97])) > 4 else None)(probe.frame()), 60)
        c.expect(card is not None, "OBS's output shows the idle card")
        obs.screenshot(os.path.join(obs.work, "idle-card-keyring-held.png"))
        asked = wait_until(lambda: count(searches, "search") > asked_before, 60)
        c.expect(bool(asked), "the module asked the keyring")
        c.expect(count(searches, "answer") == answered_before, "the keyring has not answered yet")
        code = source["settings"]["channel_code"] if source else ""
        c.expect(code not in cp.state()["sources"], "no sign-in with the control plane before the vault is read")
        c.expect(read_bytes(vault) == before, "the vault is unchanged while it cannot be read")

        # The keyring answers: the account follows and the source registers.
        released = time.monotonic()
        os.remove(os.path.join(control, "delay"))
        registered = wait_until(lambda: code in cp.state()["sources"], 60)
        follow_s = time.monotonic() - released
        c.expect(bool(registered), "once the keyring answers, the control plane knows channel code " + code)
        print("[ figures ] OBS ready %.2f s and channel code shown %.2f s after start with the keyring held; "
              "registered %.2f s after the keyring answered" % (ready_s, code_s, follow_s), flush=True)
    finally:
        rc = obs.stop()
        cp.stop()
        for proc in (keyring, bus):
            proc.terminate()
            proc.wait(10)
    c.obs_stopped(obs, rc)
    return c.exit_status(obs)


if __name__ == "__main__":
    sys.exit(main())
