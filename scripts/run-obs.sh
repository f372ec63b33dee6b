#!/usr/bin/env bash
# The main job: install what is needed, build, install the module and the runtime into the
# per-user OBS plug-ins folder, then run the whole system on this machine: the control-plane
# stand-in, OBS with the module and a camera source in its scene, and Chromium as the phone,
# which pairs by the source's channel code and streams its camera into OBS. All of it runs in a
# private network namespace with only loopback up, so no packet of the demo leaves the machine.
#
# With a display OBS shows on it until you close it. Without one OBS runs under Xvfb and the
# screenshots obs-idle-card.png, obs-live-camera.png and obs-settings-dialog.png are written into
# $NORVANE_SCREENSHOTS (default ./obs-screenshots). Either way the live source's telemetry text
# is printed. NORVANE_RUN_SECONDS=N (with a display) stops OBS after N seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# A tree of its own: switching tests off in the test tree would leave it without tests.
build=${NORVANE_RUN_BUILD_DIR:-$root/build-run}

bash "$root/scripts/install-deps.sh"
# The module and the runtime, plus the demo's helpers: the test probe (reads OBS's output and
# drives its widgets) and the vault writer (signs OBS in against the stand-in).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"${NORVANE_JOBS:-$(nproc)}" \
	--target norvane-cam norvane_cam_webrtc norvane-test-probe obs_vault_writer
if [ ! -d "$root/tests/node_modules/playwright-core" ]; then
	(cd "$root/tests" && npm ci --no-audit --no-fund)
fi

config=${XDG_CONFIG_HOME:-$HOME/.config}/obs-studio
dest=$config/plugins/norvane-cam
rm -rf "$dest"
cmake --install "$build" --prefix "$dest" >/dev/null
echo "installed into $dest"

# The demo uses the tree just installed, with an OBS configuration of its own: your scenes and
# your vault stay as they are.
shots=$(realpath -m "${NORVANE_SCREENSHOTS:-$PWD/obs-screenshots}")
demo=(/usr/bin/python3 "$root/scripts/run_obs_demo.py" --install "$dest" --work "$build/demo"
	--probe "$build/tests/norvane-test-probe.so" --vault-writer "$build/tests/obs_vault_writer"
	--shots "$shots" --display "${DISPLAY:-}" --seconds "${NORVANE_RUN_SECONDS:-0}")
exec "$root/scripts/in-netns.sh" "${demo[@]}"
