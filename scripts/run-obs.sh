#!/usr/bin/env bash
# The main job: install what is needed, build, install the module and the runtime into the
# per-user OBS plug-ins folder and start OBS Studio with them.
# Without a display OBS runs under Xvfb inside a private network namespace, and a screenshot
# is written to $NORVANE_SCREENSHOT (default ./obs-screenshot.png) after 20 seconds.
# NORVANE_RUN_SECONDS=N stops OBS with SIGINT after N seconds and prints the module's log lines.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# A tree of its own: switching tests off in the test tree would leave it without tests.
build=${NORVANE_RUN_BUILD_DIR:-$root/build-run}

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$build" -DNORVANE_BUILD_TESTS=OFF

config=${XDG_CONFIG_HOME:-$HOME/.config}/obs-studio
dest=$config/plugins/norvane-cam
rm -rf "$dest"
cmake --install "$build" --prefix "$dest" >/dev/null
echo "installed into $dest"

# A first start would open OBS's set-up wizard; skip it when there is no OBS configuration yet.
if [ ! -f "$config/global.ini" ]; then
	mkdir -p "$config"
	printf '[General]\nFirstRun=true\nLastVersion=486539266\n' >"$config/global.ini"
fi

show_module_log() {
	local log
	log=$(ls -t "$config"/logs/*.txt 2>/dev/null | head -n 1) || true
	if [ -n "$log" ]; then
		echo "from $log:"
		grep -F -e '[norvane-cam]' -e 'norvane-cam.so' "$log" || echo "(no line of the module)"
	fi
}

if [ -n "${DISPLAY:-}" ]; then
	if [ -n "${NORVANE_RUN_SECONDS:-}" ]; then
		obs & pid=$!
		sleep "$NORVANE_RUN_SECONDS"; kill -INT "$pid"; wait "$pid" || true
		show_module_log
	else
		exec obs
	fi
	exit 0
fi

shot=$(realpath -m "${NORVANE_SCREENSHOT:-$PWD/obs-screenshot.png}")
export NORVANE_SHOT="$shot" NORVANE_SECONDS="${NORVANE_RUN_SECONDS:-}"
status=0
unshare -n -- bash -c '
	ip link set lo up
	exec xvfb-run -a -s "-screen 0 1600x1000x24" bash -c "
		obs & pid=\$!
		( sleep 20; import -window root \"\$NORVANE_SHOT\" && echo \"screenshot: \$NORVANE_SHOT\" ) &
		if [ -n \"\$NORVANE_SECONDS\" ]; then
			sleep \"\$NORVANE_SECONDS\"; kill -INT \$pid
			# OBS 29 shuts down from inside its signal handler and can hang there: wait 30 s at most.
			for _ in \$(seq 60); do kill -0 \$pid 2>/dev/null || break; sleep 0.5; done
			if kill -0 \$pid 2>/dev/null; then echo \"OBS did not stop after SIGINT; killing it\"; kill -KILL \$pid; fi
		fi
		wait \$pid
	"
' || status=$?
show_module_log
exit $status
