"""Runs the real OBS Studio for tests: a prepared config folder, an Xvfb display and the OBS
process, with the module installed in the per-user layout or through OBS_PLUGINS_PATH.

Run it inside a network namespace (scripts/in-netns.sh): start() refuses otherwise.

    obs = ObsHarness(work_dir)
    obs.prepare_config()
    obs.install_user_plugin("norvane-cam", install_tree)
    obs.install_probe(probe_so)          # tests/obs/probe: Tools menu report, safe SIGINT
    obs.start()
    obs.wait_for_log("[norvane-test-probe] ready", 120)
    rc = obs.stop()                      # SIGINT

OBS 29 closes its main window inside its SIGINT handler, which deadlocks or crashes OBS now and
then when the signal lands during an X11 call (with or without our module). The probe routes
SIGINT through a pipe to the same close, so install it whenever a test stops OBS with SIGINT.
"""

import glob
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import time

# OBS Studio 29.0.2, so no "what's new" page opens.
OBS_LAST_VERSION = (29 << 24) | (0 << 16) | 2
PROFILE = "NorvaneTest"
COLLECTION = "NorvaneTest"
PROBE = "norvane-test-probe"
_TIMESTAMP = re.compile(r"^\d\d:\d\d:\d\d\.\d\d\d: ")
_LEVEL = re.compile(r"^(error|warning|info|debug): ")


def only_loopback(own_interfaces=()):
    """True in a network namespace whose only interfaces are loopback and the ones the test made
    there itself (/proc/self/net is per namespace)."""
    with open("/proc/self/net/dev") as f:
        names = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    return [n for n in names if n not in own_interfaces] == ["lo"]


class ObsHarness:
    def __init__(self, work_dir):
        self.work = os.path.abspath(work_dir)
        self.config_home = os.path.join(self.work, "config")
        self.obs_config = os.path.join(self.config_home, "obs-studio")
        self.output_path = os.path.join(self.work, "obs-output.txt")
        self.env_extra = {}
        self.xvfb_args = []
        self.xvfb = None
        self.obs = None
        self.display = None
        # Interfaces the test created inside its namespace (veth pairs), allowed beside loopback.
        self.own_interfaces = ()

    # --- configuration -------------------------------------------------------------------
    def prepare_config(self, scene_sources=(), scene_items=None, other_scenes=()):
        """A fresh config: no first-run wizard, a profile streaming to rtmp_custom on loopback and
        a scene collection with one scene, "Scene", holding scene_sources (dicts with id, name,
        settings). scene_items, when given, lists the scene's items bottom to top instead of one
        per source: dicts with the source's name and any item keys of OBS's scene format
        (bounds_type, bounds {x, y}, ...). other_scenes adds scenes after it, each a (name, items)
        pair with items as in scene_items; OBS starts on "Scene"."""
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.obs_config)
        self._write("global.ini",
                    "[General]\nFirstRun=true\nLastVersion=%d\n\n"
                    "[Basic]\nProfile=%s\nProfileDir=%s\nSceneCollection=%s\nSceneCollectionFile=%s\n"
                    % (OBS_LAST_VERSION, PROFILE, PROFILE, COLLECTION, COLLECTION))
        profile = os.path.join("basic", "profiles", PROFILE)
        self._write(os.path.join(profile, "basic.ini"),
                    "[General]\nName=%s\n\n[Video]\nBaseCX=1280\nBaseCY=720\nOutputCX=1280\nOutputCY=720\n"
                    "FPSType=0\nFPSCommon=30\n" % PROFILE)
        self._write(os.path.join(profile, "service.json"), json.dumps({
            "type": "rtmp_custom",
            "settings": {"server": "rtmp://127.0.0.1/live", "key": "norvane-test", "use_auth": False},
        }))
        sources = [dict(s) for s in scene_sources]
        if scene_items is None:
            scene_items = [{"name": s["name"]} for s in sources]
        scenes = [self._scene(name, items) for name, items in [("Scene", scene_items), *other_scenes]]
        for s in sources:
            s.setdefault("versioned_id", s["id"])
            s.setdefault("settings", {})
        self._write(os.path.join("basic", "scenes", COLLECTION + ".json"), json.dumps({
            "name": COLLECTION,
            "current_scene": "Scene",
            "current_program_scene": "Scene",
            "scene_order": [{"name": scene["name"]} for scene in scenes],
            "sources": scenes + sources,
            "groups": [],
            "transitions": [],
            "current_transition": "Fade",
            "transition_duration": 300,
            "quick_transitions": [],
            "saved_projectors": [],
            "modules": {},
        }))

    @staticmethod
    def _scene(name, scene_items):
        items = [dict({"id": i + 1, "visible": True}, **item) for i, item in enumerate(scene_items)]
        return {"id": "scene", "versioned_id": "scene", "name": name,
                "settings": {"items": items, "id_counter": len(items)}}

    def _write(self, rel, text):
        path = os.path.join(self.obs_config, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    # --- module installation -------------------------------------------------------------
    def user_plugin_dir(self, name):
        return os.path.join(self.obs_config, "plugins", name)

    def install_user_plugin(self, name, tree):
        """Per-user layout: tree holds bin/64bit/<name>.so (and its neighbours) and data/."""
        shutil.copytree(tree, self.user_plugin_dir(name))
        return self.user_plugin_dir(name)

    def install_user_module_file(self, name, so_path):
        dest = os.path.join(self.user_plugin_dir(name), "bin", "64bit")
        os.makedirs(dest, exist_ok=True)
        shutil.copy(so_path, os.path.join(dest, name + ".so"))

    def install_probe(self, so_path):
        """The test helper module, in whichever layout is in use."""
        if "OBS_PLUGINS_PATH" in self.env_extra:
            shutil.copy(so_path, os.path.join(self.env_extra["OBS_PLUGINS_PATH"], PROBE + ".so"))
        else:
            self.install_user_module_file(PROBE, so_path)
        self.env_extra["NORVANE_PROBE_SAFE_SIGINT"] = "1"

    def use_plugins_path(self, name, tree):
        """OBS_PLUGINS_PATH layout: every module file in one folder, data in <data>/<name>/."""
        bin_dir = os.path.join(self.work, "plugins", "bin")
        data_dir = os.path.join(self.work, "plugins", "data")
        shutil.copytree(os.path.join(tree, "bin", "64bit"), bin_dir, dirs_exist_ok=True)
        shutil.copytree(os.path.join(tree, "data"), os.path.join(data_dir, name))
        self.env_extra["OBS_PLUGINS_PATH"] = bin_dir
        self.env_extra["OBS_PLUGINS_DATA_PATH"] = data_dir
        return bin_dir

    # --- running -------------------------------------------------------------------------
    def _start_xvfb(self):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             "-noreset", *self.xvfb_args], pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.work, "xvfb.txt"), "w"))
        os.close(write_fd)
        with os.fdopen(read_fd) as r:
            number = r.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def start(self, args=()):
        if not only_loopback(self.own_interfaces):
            raise RuntimeError("run OBS tests inside a network namespace (scripts/in-netns.sh)")
        self._start_xvfb()
        home = os.path.join(self.work, "home")
        runtime_dir = os.path.join(self.work, "runtime")
        os.makedirs(home, exist_ok=True)
        os.makedirs(runtime_dir, mode=0o700, exist_ok=True)
        # A clean environment: no library search path, nothing of the caller's home.
        env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "HOME": home,
            "LANG": "C.UTF-8",
            "DISPLAY": self.display,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_RUNTIME_DIR": runtime_dir,
            "QT_QPA_PLATFORM": "xcb",
            "LIBGL_ALWAYS_SOFTWARE": "1",
        }
        env.update(self.env_extra)
        # The module runs `adb reverse` when a phone pairs: the machine's own adb would start a
        # server that outlives the test.
        tools = os.path.join(self.work, "tools")
        os.makedirs(tools, exist_ok=True)
        adb = os.path.join(tools, "adb")
        with open(adb, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(adb, 0o755)
        env["PATH"] = tools + ":" + env["PATH"]
        # Core files as large as the runner allows (its soft limit is often 0): a crash then
        # leaves one where the kernel's core_pattern says, by default OBS's working folder.
        hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
        core = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
        self.obs = subprocess.Popen(
            ["prlimit", "--core=" + core, "--", "stdbuf", "-oL", "-eL", "obs", "--multi",
             "--disable-missing-files-check", *args], cwd=self.work, env=env,
            stdin=subprocess.DEVNULL, stdout=open(self.output_path, "w"), stderr=subprocess.STDOUT)

    def log_lines(self):
        """OBS's own log file, messages without their time stamps."""
        logs = os.path.join(self.obs_config, "logs")
        files = sorted(os.listdir(logs)) if os.path.isdir(logs) else []
        if not files:
            return []
        with open(os.path.join(logs, files[-1]), errors="replace") as f:
            return [_TIMESTAMP.sub("", line.rstrip("\n")) for line in f]

    def echoed_lines(self):
        """OBS's log messages as it echoes them on standard output, without their level. OBS 29
        writes its log file from every thread that logs, with no lock, so a line logged while
        another thread logs (rtmp-services' update at start) can come out torn there; the echo
        goes through stdio's own lock."""
        return [_LEVEL.sub("", line) for line in self.output().splitlines()]

    def output(self):
        """What OBS and the modules wrote to standard output and error."""
        with open(self.output_path, errors="replace") as f:
            return f.read()

    def wait_for_log(self, message, timeout):
        """Waits (bounded) for a log line equal to message; False when OBS exits or time runs out."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if message in self.echoed_lines():
                return True
            if self.obs.poll() is not None:
                return message in self.echoed_lines()
            time.sleep(0.2)
        return False

    def mapped_files(self):
        """Paths of the files OBS has mapped now (its loaded libraries)."""
        with open("/proc/%d/maps" % self.obs.pid) as f:
            return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True, timeout=30)

    def crash_reports(self):
        crashes = os.path.join(self.obs_config, "crashes")
        return sorted(os.listdir(crashes)) if os.path.isdir(crashes) else []

    def _dump_stacks(self):
        """For a hung OBS: every thread's stack into stacks.txt, when gdb is there."""
        if shutil.which("gdb"):
            with open(os.path.join(self.work, "stacks.txt"), "w") as out:
                try:
                    subprocess.run(["gdb", "-p", str(self.obs.pid), "-batch", "-ex", "thread apply all bt 30"],
                                   stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=120)
                except subprocess.TimeoutExpired:
                    pass

    def _report_crash(self, signal_number):
        """For an OBS killed by a signal: its core file's backtraces into backtrace.txt, and the
        crashing thread's into the test's output."""
        cores = sorted(glob.glob(os.path.join(self.work, "core*")), key=os.path.getmtime)
        if not cores:
            with open("/proc/sys/kernel/core_pattern") as f:
                pattern = f.read().strip()
            print("OBS died of signal %d; no core file in %s (core_pattern %r)" % (signal_number, self.work, pattern))
            return
        if not shutil.which("gdb"):
            print("OBS died of signal %d; core %s (no gdb for its backtrace)" % (signal_number, cores[-1]))
            return
        path = os.path.join(self.work, "backtrace.txt")
        with open(path, "w") as out:
            try:
                subprocess.run(["gdb", "-batch", "-nx", "-ex", "bt 40", "-ex", "thread apply all bt 30",
                                shutil.which("obs"), cores[-1]], stdout=out, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL, timeout=300)
            except subprocess.TimeoutExpired:
                pass
        with open(path, errors="replace") as f:
            lines = [line for line in f.read().split("\nThread ")[0].splitlines() if not line.startswith("[New LWP")]
        print("OBS died of signal %d; core %s, every thread in %s:\n%s"
              % (signal_number, cores[-1], path, "\n".join(lines[-60:])))

    def stop(self, timeout=60):
        """SIGINT, then a bounded wait; returns OBS's exit status (negative: killed by that signal)."""
        try:
            if self.obs and self.obs.poll() is None:
                self.obs.send_signal(signal.SIGINT)
                try:
                    self.obs.wait(timeout)
                except subprocess.TimeoutExpired:
                    self._dump_stacks()
                    self.obs.kill()
                    self.obs.wait()
                    return None
            if self.obs and self.obs.returncode < 0:
                self._report_crash(-self.obs.returncode)
            return self.obs.returncode if self.obs else None
        finally:
            if self.xvfb:
                self.xvfb.terminate()
                try:
                    self.xvfb.wait(10)
                except subprocess.TimeoutExpired:
                    self.xvfb.kill()
                    self.xvfb.wait()
                self.xvfb = None
