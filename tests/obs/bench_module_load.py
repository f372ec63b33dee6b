"""Prints OBS's own profiler line for the module's load, obs_init_module(norvane-cam.so), from
real OBS Studio runs (the first run of a fresh config, then warm runs). Not a test: run it inside a
network namespace, e.g.
    scripts/in-netns.sh python3 tests/obs/bench_module_load.py --install TREE --probe PROBE_SO --work DIR
where TREE is what `cmake --install` put down and PROBE_SO the built norvane-test-probe.so. With
--session-bus OBS gets a D-Bus session bus of the run's own with the stand-in Secret Service on
it, which then keeps the vault's key; without, there is no session bus."""

import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from obs_harness import ObsHarness  # noqa: E402
from test_camera_keyring import STAND_IN, start_session_bus  # noqa: E402

PROBE_READY = "[norvane-test-probe] ready"
# OBS's profiler tree at shut-down: " ┣obs_init_module(norvane-cam.so): 12.3 ms"
LINE = re.compile(r"obs_init_module\(norvane-cam\.so\): ([0-9.]+)\s*ms")
# The same line of modules shipped with OBS, for scale.
OTHERS = re.compile(r"obs_init_module\((obs-websocket|frontend-tools)\.so\): ([0-9.]+)\s*ms")


def one_run(obs):
    # Each run reads its own log, so the last run's is moved out of the way.
    shutil.rmtree(os.path.join(obs.obs_config, "logs"), ignore_errors=True)
    obs.start()
    ready = obs.wait_for_log(PROBE_READY, 180)
    obs.stop()
    lines = obs.log_lines()
    ours = [float(m.group(1)) for m in map(LINE.search, lines) if m]
    others = {m.group(1): float(m.group(2)) for m in map(OTHERS.search, lines) if m}
    return ready, (ours[0] if ours else None), others


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--install", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--runs", type=int, default=4)
    ap.add_argument("--session-bus", action="store_true")
    args = ap.parse_args()

    obs = ObsHarness(args.work)
    obs.prepare_config()
    obs.install_user_plugin("norvane-cam", args.install)
    obs.install_probe(args.probe)
    helpers = []
    if args.session_bus:
        bus, address = start_session_bus(obs.work)
        control = os.path.join(obs.work, "keyring")
        os.makedirs(control)
        keyring = subprocess.Popen(["/usr/bin/python3", STAND_IN, control], stdout=subprocess.PIPE, text=True,
                                   env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address))
        keyring.stdout.readline()
        helpers = [keyring, bus]
        obs.env_extra["DBUS_SESSION_BUS_ADDRESS"] = address
    try:
        measure(obs, args.runs)
    finally:
        for proc in helpers:
            proc.terminate()
            proc.wait(10)


def measure(obs, runs):
    warm = []
    for i in range(runs):
        ready, ms, others = one_run(obs)
        scale = ", ".join("%s %.1f ms" % kv for kv in sorted(others.items()))
        label = "first start" if i == 0 else "warm start"
        print("%-12s obs_init_module(norvane-cam.so): %s%s%s" % (
            label, "%.1f ms" % ms if ms is not None else "(no line)", "  [%s]" % scale if scale else "",
            "" if ready else "  (OBS did not get ready)"), flush=True)
        if i and ms is not None:
            warm.append(ms)
    if warm:
        warm.sort()
        print("warm starts: min %.1f ms, median %.1f ms, max %.1f ms (n=%d)" % (
            warm[0], warm[len(warm) // 2], warm[-1], len(warm)))


if __name__ == "__main__":
    main()
