"""The module inside real OBS Studio 29: it loads from both install layouts with the runtime
beside it, adds its Tools menu item and unloads on SIGINT; with a missing or flawed runtime it
refuses to load with its error line; with a sign-in waiting for the browser and a DNS server that
never answers (sign_in_pending, run where /etc/resolv.conf may be replaced: its own mount
namespace) OBS still exits promptly on SIGINT. Usage: test_module_load.py CASE --install TREE ..."""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from obs_harness import ObsHarness  # noqa: E402
from obs_test import Checks  # noqa: E402
from camera_session import ProbeLines  # noqa: E402

LOADED = "[norvane-cam] Loaded plugin v1.2.0 (isolated wrapper ABI 0x00010200)"
UNLOADED = "[norvane-cam] Unloaded plugin"
MENU_ITEM = "Vivorov Odu Settings..."
RUNTIME_UP = "[Vivorov Odu wrapper] norvane_cam_webrtc runtime initialized (VA-API + FFmpeg H.264)"
PROBE_READY = "[norvane-test-probe] ready"
FAILED = "[norvane-cam] Wrapper DLL load failed: "

REFUSALS = {
    "runtime_missing": (None, "dlopen failed for norvane_cam_webrtc.so (norvane_cam_webrtc.so: cannot open shared "
                              "object file: No such file or directory)"),
    "runtime_other_version": ("fake_other_version", "norvane_cam_webrtc.so ABI version mismatch"),
    "runtime_no_export": ("fake_no_export", "relmux_get_vtable symbol missing in norvane_cam_webrtc.so"),
    "runtime_create_fails": ("fake_create_fails", "relmux_runtime_create failed"),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=["user_layout", "plugins_path_layout", "sign_in_pending", *REFUSALS])
    ap.add_argument("--install", required=True, help="tree put down by cmake --install")
    ap.add_argument("--probe", required=True)
    ap.add_argument("--fake-other-version", required=True)
    ap.add_argument("--fake-no-export", required=True)
    ap.add_argument("--fake-create-fails", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--vault-writer", default="")
    args = ap.parse_args()
    if args.case == "sign_in_pending":
        return sign_in_pending(args)

    obs = ObsHarness(args.work)
    obs.prepare_config()
    if args.case == "plugins_path_layout":
        plugin_bin = obs.use_plugins_path("norvane-cam", args.install)
    else:
        plugin_bin = os.path.join(obs.install_user_plugin("norvane-cam", args.install), "bin", "64bit")
    obs.install_probe(args.probe)
    runtime = os.path.join(plugin_bin, "norvane_cam_webrtc.so")
    refusal = REFUSALS.get(args.case)
    if refusal:
        os.remove(runtime)
        if refusal[0]:
            shutil.copy(getattr(args, refusal[0]), runtime)
    obs.env_extra["NORVANE_PROBE_TRIGGER"] = MENU_ITEM

    c = Checks()
    obs.start()
    try:
        ready = obs.wait_for_log(PROBE_READY, 120)
        c.expect(ready, "OBS finished loading (probe ready)")
        lines = obs.echoed_lines()
        item = "[norvane-test-probe] tools menu item: " + MENU_ITEM
        if refusal:
            c.expect(FAILED + refusal[1] in lines, "error line: " + FAILED + refusal[1])
            c.expect(LOADED not in lines, "no Loaded line")
            c.expect(item not in lines, "no Tools menu item")
        else:
            c.expect(LOADED in lines, "log holds: " + LOADED)
            c.expect(not any(line.startswith(FAILED) for line in lines), "no load error")
            c.expect(not any("text for module: 'norvane-cam.so'" in line for line in lines), "locale data found")
            c.expect(item in lines, "Tools menu holds: " + MENU_ITEM)
            c.expect("[norvane-test-probe] triggered: " + MENU_ITEM in lines, "menu item triggered")
            c.expect(RUNTIME_UP + "\n" in obs.output(), "runtime log line on standard error: " + RUNTIME_UP)
            c.expect(runtime in obs.mapped_files(), "runtime mapped from beside the module: " + runtime)
    finally:
        rc = obs.stop()

    lines = obs.echoed_lines()
    c.expect("[norvane-test-probe] SIGINT: closing the main window" in lines, "SIGINT closed OBS")
    c.obs_stopped(obs, rc, "OBS exits with 0 after SIGINT (got %r)")
    c.expect("==== Shutting down ==================================================" in lines, "OBS shut down")
    if refusal:
        c.expect(UNLOADED not in lines, "no Unloaded line for a module that never loaded")
    else:
        c.expect(UNLOADED in lines, "log holds: " + UNLOADED)
        c.expect(lines.count(LOADED) == 1 and lines.count(UNLOADED) == 1, "loaded and unloaded once")
    return c.exit_status(obs, log_lines=None, output_chars=6000)


def query_name(packet):
    labels, i = [], 12
    while i < len(packet) and packet[i] != 0:
        labels.append(packet[i + 1:i + 1 + packet[i]].decode("ascii", "replace"))
        i += 1 + packet[i]
    return ".".join(labels).lower(), i + 5  # past the name's end, type and class


def silent_dns(silent_for):
    """A DNS server on 127.0.0.1:53 that never answers a query for the name silent_for, and
    /etc/resolv.conf pointing at it (in this process's own mount namespace). Other names get "no
    such name" at once: OBS's own modules look hosts up too, and their waits are not ours."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))

    def serve():
        while True:
            packet, peer = sock.recvfrom(4096)
            name, end = query_name(packet)
            if len(packet) < 12 or name == silent_for:
                continue
            # Same id and question; a response, recursion available, NXDOMAIN; no records.
            flags = bytes([0x80 | (packet[2] & 0x01), 0x83])
            sock.sendto(packet[:2] + flags + b"\x00\x01\x00\x00\x00\x00\x00\x00" + packet[12:end], peer)

    threading.Thread(target=serve, daemon=True).start()
    conf = os.path.join(os.path.dirname(os.path.abspath(__file__)), "silent-resolv.conf")
    subprocess.run(["mount", "--bind", conf, "/etc/resolv.conf"], check=True)


def sign_in_pending(args):
    """The user quits OBS with the browser's sign-in page open, while the worker's token refresh
    waits on a DNS server that never answers: OBS exits within seconds, cleanly."""
    silent_dns("cp.unanswered.test")
    obs = ObsHarness(args.work)
    obs.prepare_config()
    obs.install_user_plugin("norvane-cam", args.install)
    obs.install_probe(args.probe)
    lines = ProbeLines(obs, answers_required=True)
    # The browser stand-in only notes that it was asked: the sign-in then waits for good.
    fake_bin = os.path.join(obs.work, "bin")
    os.makedirs(fake_bin, exist_ok=True)
    opened = os.path.join(obs.work, "browser-opened")
    with open(os.path.join(fake_bin, "xdg-open"), "w") as f:
        f.write("#!/bin/sh\necho \"$1\" > %s\n" % opened)
    os.chmod(os.path.join(fake_bin, "xdg-open"), 0o755)
    obs.env_extra["PATH"] = fake_bin + ":/usr/local/bin:/usr/bin:/bin"
    # Signed in, without an access token: the worker's first step is a refresh, whose host name
    # the silent DNS server never resolves.
    env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(obs.work, "home"), "XDG_CONFIG_HOME": obs.config_home,
           "XDG_RUNTIME_DIR": os.path.join(obs.work, "runtime")}
    os.makedirs(env["HOME"], exist_ok=True)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    subprocess.run([args.vault_writer, "https://cp.unanswered.test", "", "refresh-token", "streamer@example.org"],
                   env=env, check=True, stdout=subprocess.DEVNULL, timeout=60)

    c = Checks()
    obs.start()
    took = None
    try:
        c.expect(obs.wait_for_log(PROBE_READY, 120), "OBS finished loading (probe ready)")
        c.expect(lines("tools", MENU_ITEM) == "ok", "settings dialog opened")
        c.expect(lines("click", "sign_in_button") == "ok", "sign-in clicked")
        deadline = time.monotonic() + 30
        while not os.path.exists(opened) and time.monotonic() < deadline:
            time.sleep(0.1)
        c.expect(os.path.exists(opened), "the sign-in opened the browser")
        time.sleep(1.0)  # the worker's refresh is waiting on the DNS server by now
    finally:
        start = time.monotonic()
        rc = obs.stop()
        took = time.monotonic() - start
    print("[ figures ] OBS exit after SIGINT with a sign-in pending and a silent DNS server: %.2f s" % took)
    lines_now = obs.log_lines()
    c.obs_stopped(obs, rc, "OBS exits with 0 after SIGINT (got %r)")
    c.expect(UNLOADED in lines_now, "log holds: " + UNLOADED)
    # The sign-in waits up to 120 s and the refresh up to 10 s on their own.
    c.expect(took < 8, "OBS exited within seconds (%.2f s)" % took)
    return c.exit_status(obs, log_lines=None, output_chars=6000)


if __name__ == "__main__":
    sys.exit(main())
