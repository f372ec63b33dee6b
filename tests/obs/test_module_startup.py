"""The module's start inside real OBS Studio 29 with a stand-in runtime whose creation the test
holds: OBS finishes loading while the runtime is still being created, the creation completes
afterwards, and a shut-down during the creation waits for it and still unloads cleanly. A runtime
whose creation fails is reported with the module's error line. Usage:
test_module_startup.py CASE --install TREE --probe PROBE_SO --fake-good SO --fake-create-fails SO --work DIR"""

import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from obs_harness import ObsHarness  # noqa: E402
from test_module_load import FAILED, LOADED, PROBE_READY, UNLOADED, Checks  # noqa: E402

RUNTIME_UP = "[Vivorov Odu wrapper] fake runtime up"
SHUTTING_DOWN = "==== Shutting down =================================================="


def wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=["create_held", "exit_during_create", "create_fails"])
    ap.add_argument("--install", required=True, help="tree put down by cmake --install")
    ap.add_argument("--probe", required=True)
    ap.add_argument("--fake-good", required=True)
    ap.add_argument("--fake-create-fails", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()

    obs = ObsHarness(args.work)
    obs.prepare_config()
    plugin_bin = os.path.join(obs.install_user_plugin("norvane-cam", args.install), "bin", "64bit")
    obs.install_probe(args.probe)
    runtime = os.path.join(plugin_bin, "norvane_cam_webrtc.so")
    os.remove(runtime)
    shutil.copy(args.fake_create_fails if args.case == "create_fails" else args.fake_good, runtime)
    events_path = os.path.join(obs.work, "runtime-events.txt")
    gate = os.path.join(obs.work, "create-gate")
    obs.env_extra["FAKE_RUNTIME_EVENTS"] = events_path
    if args.case != "create_fails":
        obs.env_extra["FAKE_RUNTIME_CREATE_GATE"] = gate

    def events():
        if not os.path.exists(events_path):
            return []
        with open(events_path) as f:
            return f.read().split()

    c = Checks()
    rc = None
    obs.start()
    try:
        c.expect(obs.wait_for_log(PROBE_READY, 120), "OBS finished loading (probe ready)")
        lines = obs.log_lines()
        c.expect(LOADED in lines, "log holds: " + LOADED)
        if args.case == "create_held":
            c.expect(events() == [], "OBS finished loading while the runtime's creation was still held")
            open(gate, "w").close()
            c.expect(wait_until(lambda: events() == ["create"], 60), "the runtime was created once released")
            c.expect(wait_until(lambda: RUNTIME_UP in obs.output(), 30), "runtime log line: " + RUNTIME_UP)
        elif args.case == "exit_during_create":
            c.expect(events() == [], "the runtime's creation is still held")
            obs.obs.send_signal(2)
            # Released once OBS shuts down, so its unload finds the creation under way or just done.
            c.expect(obs.wait_for_log(SHUTTING_DOWN, 60), "OBS shuts down")
            open(gate, "w").close()
            # No second SIGINT: OBS's own handler is back by then and would close a window that
            # is gone.
            try:
                obs.obs.wait(60)
            except subprocess.TimeoutExpired:
                pass
        else:
            c.expect(obs.wait_for_log(FAILED + "relmux_runtime_create failed", 60),
                     "error line: " + FAILED + "relmux_runtime_create failed")
    finally:
        if not os.path.exists(gate):
            open(gate, "w").close()
        rc = obs.stop()

    lines = obs.log_lines()
    c.expect(rc == 0, "OBS exits with 0 (got %r)" % rc)
    c.expect(not obs.crash_reports(), "no crash report")
    c.expect(lines.count(UNLOADED) == 1, "log holds once: " + UNLOADED)
    if args.case == "create_fails":
        c.expect(events() == ["create"], "creation tried once, nothing to destroy (events %r)" % events())
    else:
        c.expect(events() == ["create", "destroy"], "runtime created and destroyed once (events %r)" % events())
        c.expect(not any(line.startswith(FAILED) for line in lines), "no load error")

    if c.failures:
        print("\n--- OBS log ---\n" + "\n".join(lines) + "\n--- output ---\n" + obs.output()[-6000:])
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
