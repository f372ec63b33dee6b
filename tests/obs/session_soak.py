"""A camera source in real OBS for a long while, first idle (signed in to the control-plane
stand-in, showing its card, no phone), then live (Chromium's 1280x720 30 fps camera and
microphone through the phone stand-in), sampling OBS's memory all along.

Prints, per phase, OBS's resident and anonymous memory at its start and end, the peak, and the
growth per minute after the warm-up (least squares over the samples). With --malloc-info the
probe also takes glibc's per-arena report at the warm-up's end and at the phase's end, and the
growth of what the heap holds in use is printed beside what the arenas hold from the system
(in use flat while the arenas grow is fragmentation, not a leak).

With --media-file the live phase runs without a phone: OBS's own Media Source loops the file
(e.g. 1280x720 30 fps H.264 and Opus) above the idle camera source, for a baseline of OBS's async
video path to set the live figures against. Such a file:

    gst-launch-1.0 -e videotestsrc num-buffers=1800 pattern=ball ! \\
        video/x-raw,width=1280,height=720,framerate=30/1 ! x264enc key-int-max=60 ! h264parse ! \\
        queue ! mux. audiotestsrc num-buffers=2813 ! audioconvert ! opusenc ! queue ! mux. \\
        matroskamux name=mux ! filesink location=clip.mkv

libobs's profiler keeps, per profiled name, a table of every distinct duration it has seen; the
tables double in size for hours in a live OBS (faster the more the render times vary, as with
software rendering) and show here as arena growth that is OBS's own. --no-obs-profiler keeps it
off, so what grows is ours.

Fails (exit status 1) when OBS crashes or exits uncleanly, when the live picture is lost at a
sample, or, with --preload LIBASAN (OBS is not instrumented; the module and the runtime are),
when AddressSanitizer reports anything. The benchmark and the sanitizer check in one:

    scripts/in-netns.sh python3 tests/obs/session_soak.py --idle-minutes 0 --live-minutes 30 \\
        --install TREE --probe SO --vault-writer EXE --work DIR [--preload LIBASAN] [--malloc-info]
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from camera_session import (ChromiumCamera, ControlPlane, PhoneSignaling, Probe, offer_and_connect,  # noqa: E402
                            pair, region_mean, wait_until, write_vault)
from obs_harness import ObsHarness  # noqa: E402
from test_camera_e2e import PROBE_READY, SOURCE, TESTS_DIR, shows_picture  # noqa: E402

ARENA_SIZE = 64 << 20  # glibc's non-main arenas are mappings of at most 64 MiB, aligned to it


def proc_status(pid):
    """{VmRSS, RssAnon, RssFile, VmHWM ...} in kB."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if value.strip().endswith("kB"):
                out[key] = int(value.split()[0])
    return out


def anon_by_kind(pid):
    """Resident anonymous memory in kB by kind of mapping: the main heap, glibc arenas (and
    other 64 MiB-aligned anonymous mappings), other anonymous mappings."""
    kinds = {"heap": 0, "arenas": 0, "other": 0}
    kind = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            first = line.split(None, 1)[0]
            if "-" in first and not first.endswith(":"):
                fields = line.split()
                start = int(first.split("-")[0], 16)
                name = fields[5] if len(fields) > 5 else ""
                if name == "[heap]":
                    kind = "heap"
                elif name:
                    kind = None
                else:
                    kind = "arenas" if start % ARENA_SIZE == 0 else "other"
            elif first == "Anonymous:" and kind:
                kinds[kind] += int(line.split()[1])
    return kinds


def malloc_totals(path):
    """(system kB, system less free bins kB, arenas) summed over every arena of a malloc_info
    report, mmapped chunks counted."""
    with open(path) as f:
        text = f.read()
    system = free = 0
    heaps = re.findall(r'<heap nr="\d+">(.*?)</heap>', text, re.S)
    for heap in heaps:
        system += int(re.search(r'<system type="current" size="(\d+)"', heap).group(1))
        free += sum(int(v) for v in re.findall(r'<total type="(?:fast|rest)" count="\d+" size="(\d+)"', heap))
    tail = text[text.rfind("</heap>"):]
    mmapped = int(re.search(r'<total type="mmap" count="\d+" size="(\d+)"', tail).group(1))
    return (system + mmapped) / 1024, (system - free + mmapped) / 1024, len(heaps)


def slope_per_minute(samples):
    """Least-squares slope of [(seconds, kB)] in kB per minute."""
    if len(samples) < 2:
        return 0.0
    n = len(samples)
    mx = sum(t for t, _ in samples) / n
    my = sum(v for _, v in samples) / n
    sxx = sum((t - mx) ** 2 for t, _ in samples)
    sxy = sum((t - mx) * (v - my) for t, v in samples)
    return sxy / sxx * 60 if sxx else 0.0


class Phase:
    def __init__(self, name, minutes, warmup_minutes):
        self.name, self.minutes = name, minutes
        self.warmup = min(warmup_minutes, minutes / 2)
        self.samples = []  # (seconds since the phase began, status, kinds)
        self.arenas = {}   # "warm" / "end" -> malloc_totals
        self.lost = []     # seconds at which the live picture was not shown


def shows_live_camera(frame, last):
    """Chromium's fake camera in OBS's output and moving: a green picture (its dark green ground
    and bright green disc; the card is grey, the disconnect frame black) other than the one of
    the previous sample (its counter and the disc's mouth move)."""
    if not frame:
        return False
    r, g, b = region_mean(frame, 320, 180, 960, 540)
    return g > r + 40 and g > b + 40 and (last is None or frame[4] != last[4])


def moving_picture(frame, last):
    """Any output picture other than the one of the previous sample."""
    return bool(frame) and (last is None or frame[4] != last[4])


def run_phase(phase, obs, probe, args, live):
    start = time.monotonic()
    last_frame = None
    end = start + phase.minutes * 60
    warm_taken = False
    while True:
        now = time.monotonic()
        if obs.obs.poll() is not None:
            return False
        t = now - start
        phase.samples.append((t, proc_status(obs.obs.pid), anon_by_kind(obs.obs.pid)))
        # Progress for whoever watches a long run; the figures go to standard output at the end.
        sys.stderr.write("%s %6.0f s: RSS %d kB, anonymous %d kB %s\n" % (
            phase.name, t, phase.samples[-1][1]["VmRSS"], phase.samples[-1][1]["RssAnon"], phase.samples[-1][2]))
        sys.stderr.flush()
        if live:
            frame = probe.frame()
            shown = moving_picture if args.media_file else shows_live_camera
            if not shown(frame, last_frame):
                phase.lost.append(round(t))
                if frame and len(phase.lost) <= 3:
                    with open(os.path.join(obs.work, "lost-%d.pam" % len(phase.lost)), "wb") as f:
                        f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                                % (frame[2], frame[3]) + frame[4])
            last_frame = frame
        if args.malloc_info and not warm_taken and t >= phase.warmup * 60:
            warm_taken = True
            phase.arenas["warm"] = take_malloc_info(probe, obs, "%s-warm" % phase.name)
        if now >= end:
            break
        time.sleep(min(args.sample_seconds, max(end - now, 0.1)))
    if args.malloc_info:
        phase.arenas["end"] = take_malloc_info(probe, obs, "%s-end" % phase.name)
    return True


def take_malloc_info(probe, obs, label):
    """((system kB, in use kB, arenas), time); in use from mallinfo2 (without the arenas' top
    chunks and free bins; large mapped blocks counted)."""
    path = os.path.join(obs.work, "malloc-%s.xml" % label)
    answer = probe.command({"cmd": "malloc_info", "path": path})
    system, _, arenas = malloc_totals(path)
    in_use = (answer.get("in_use", 0) + answer.get("mmapped", 0)) / 1024
    return (system, in_use, arenas), time.monotonic()


def report(phase):
    if not phase.samples:
        return
    mb = 1024.0
    first, last = phase.samples[0], phase.samples[-1]
    after = [s for s in phase.samples if s[0] >= phase.warmup * 60]
    rss = slope_per_minute([(t, st["VmRSS"]) for t, st, _ in after])
    anon = slope_per_minute([(t, st["RssAnon"]) for t, st, _ in after])
    peak = max(st["VmRSS"] for _, st, _ in phase.samples)
    print("%s %.0f min: RSS %.1f -> %.1f MB (peak %.1f MB), anonymous %.1f -> %.1f MB" % (
        phase.name, phase.minutes, first[1]["VmRSS"] / mb, last[1]["VmRSS"] / mb, peak / mb,
        first[1]["RssAnon"] / mb, last[1]["RssAnon"] / mb))
    kinds = " ".join("%s %+.1f" % (k, slope_per_minute([(t, kd[k]) for t, _, kd in after]))
                     for k in ("heap", "arenas", "other"))
    print("%s growth after %.0f min warm-up: RSS %+.1f kB/min, anonymous %+.1f kB/min (%s kB/min)" % (
        phase.name, phase.warmup, rss, anon, kinds))
    if "warm" in phase.arenas and "end" in phase.arenas:
        (s0, u0, n0), t0 = phase.arenas["warm"]
        (s1, u1, n1), t1 = phase.arenas["end"]
        minutes = max((t1 - t0) / 60, 1e-9)
        print("%s malloc: in use %.1f -> %.1f MB (%+.1f kB/min), from the system %.1f -> %.1f MB (%+.1f kB/min), "
              "%d -> %d arenas" % (phase.name, u0 / mb, u1 / mb, (u1 - u0) / minutes, s0 / mb, s1 / mb,
                                   (s1 - s0) / minutes, n0, n1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--idle-minutes", type=float, default=0)
    ap.add_argument("--live-minutes", type=float, default=30)
    ap.add_argument("--warmup-minutes", type=float, default=5)
    ap.add_argument("--sample-seconds", type=float, default=10)
    ap.add_argument("--malloc-info", action="store_true")
    ap.add_argument("--install", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--vault-writer", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--preload", default="")
    ap.add_argument("--media-file", default="", help="loop this file in OBS's Media Source instead of a phone")
    ap.add_argument("--no-obs-profiler", action="store_true", help="keep libobs's profiler off")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="more of OBS's environment, e.g. a memory profiler's")
    args = ap.parse_args()

    obs = ObsHarness(args.work)
    sources = [{"id": "norvane_cam_source", "name": SOURCE, "settings": {}}]
    if args.media_file:
        sources.append({"id": "ffmpeg_source", "name": "Media", "settings": {
            "local_file": os.path.abspath(args.media_file), "is_local_file": True, "looping": True,
            "hw_decode": False, "clear_on_media_end": False}})
    obs.prepare_config(sources)
    obs.install_user_plugin("norvane-cam", args.install)
    obs.install_probe(args.probe)
    probe = Probe(os.path.join(obs.work, "probe"))
    obs.env_extra.update(probe.env())
    asan_log = os.path.join(obs.work, "asan")
    if args.preload:
        # OBS itself is not instrumented; its leaks at exit are not ours to judge.
        obs.env_extra["LD_PRELOAD"] = args.preload
        obs.env_extra["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1:log_path=" + asan_log
        obs.env_extra["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1:log_path=" + asan_log
    if args.no_obs_profiler:
        # OBS starts the profiler from its main(); a no-op in front of libobs's keeps it stopped.
        shim = os.path.join(obs.work, "no_obs_profiler")
        with open(shim + ".c", "w") as f:
            f.write("void profiler_start(void) {}\n")
        subprocess.run(["cc", "-shared", "-fPIC", "-o", shim + ".so", shim + ".c"], check=True)
        obs.env_extra["LD_PRELOAD"] = ":".join(filter(None, [args.preload, shim + ".so"]))
    for pair_text in args.env:
        name, _, value = pair_text.partition("=")
        obs.env_extra[name] = value
    cp = ControlPlane(TESTS_DIR, os.path.join(obs.work, "control_plane.txt"))
    write_vault(args.vault_writer, obs, cp, cp.issue_tokens())
    phases = []
    failures = []
    phone = camera = None
    try:
        obs.start()
        if not obs.wait_for_log(PROBE_READY, 180):
            raise RuntimeError("OBS did not finish loading")
        source = wait_until(lambda: (lambda s: s if s and s["settings"].get("channel_code") else None)(
            probe.source(SOURCE)), 90)
        if not source:
            raise RuntimeError("the camera source got no channel code")
        code = source["settings"]["channel_code"]
        if not wait_until(lambda: code in cp.state()["sources"], 90):
            raise RuntimeError("the control plane never saw channel code " + code)
        if args.idle_minutes > 0:
            phases.append(Phase("idle", args.idle_minutes, args.warmup_minutes))
            if not run_phase(phases[-1], obs, probe, args, live=False):
                raise RuntimeError("OBS exited while idle")
        if args.live_minutes > 0 and args.media_file:
            def file_moving():
                first = probe.frame()
                return moving_picture(probe.frame_after(first[0] if first else 0, 10), first)
            if not wait_until(file_moving, 60):
                raise RuntimeError("OBS's output never showed the media file moving")
            phases.append(Phase("media", args.live_minutes, args.warmup_minutes))
            if not run_phase(phases[-1], obs, probe, args, live=True):
                raise RuntimeError("OBS exited while playing the media file")
            if phases[-1].lost:
                failures.append("the media picture was not moving at %s s" % phases[-1].lost[:10])
        elif args.live_minutes > 0:
            phone = PhoneSignaling(TESTS_DIR, cp.url, os.path.join(obs.work, "phone.txt"))
            answer = pair(phone, code)
            if not answer or answer["type"] != "pair_accept":
                raise RuntimeError("pairing refused: %r" % (answer,))
            camera = ChromiumCamera(TESTS_DIR, os.path.join(obs.work, "chromium.txt"))
            if not offer_and_connect(phone, camera):
                raise RuntimeError("Chromium's call did not connect")
            if not wait_until(lambda: (lambda f: f and shows_picture(f, 1280, 720))(probe.frame()), 60):
                raise RuntimeError("OBS's output never showed Chromium's camera")
            phases.append(Phase("live", args.live_minutes, args.warmup_minutes))
            if not run_phase(phases[-1], obs, probe, args, live=True):
                raise RuntimeError("OBS exited while live")
            if phases[-1].lost:
                failures.append("the live picture was missing at %s s" % phases[-1].lost[:10])
    except RuntimeError as e:
        failures.append(str(e))
    finally:
        for part in (camera, phone):
            if part:
                part.close()
        rc = obs.stop()
        cp.stop()
    for phase in phases:
        report(phase)
    if rc != 0:
        failures.append("OBS exited with %r" % rc)
    reports = glob.glob(asan_log + "*")
    if reports:
        failures.append("sanitizer reports: " + " ".join(reports))
        for path in reports:
            with open(path, errors="replace") as f:
                sys.stderr.write(f.read()[:20000])
    warnings = [line for line in obs.log_lines() if "[norvane-cam]" in line and "warning" in line.lower()]
    if warnings:
        print("module warnings: %d (first: %s)" % (len(warnings), warnings[0]))
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
