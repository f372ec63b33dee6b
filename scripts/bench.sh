#!/usr/bin/env bash
# Builds the benchmarks, runs each in a private network namespace with only loopback up and
# prints their figures in one table. Usage: scripts/bench.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}

# name | build target | command (run inside the namespace, from the build directory)
benches=(
	"media|media_bench|runtime/tests/media_bench"
	"peer, 50 sessions memory|peer_cycles_bench|runtime/tests/peer_cycles_bench 50"
	"peer vs Chromium sender|peer_chromium_bench|runtime/tests/peer_chromium_bench"
	"peer beside Chromium rx|side_by_side_bench|runtime/tests/side_by_side_bench"
	"same at 1080p|side_by_side_bench|runtime/tests/side_by_side_bench 1920x1080"
	"OBS module load|norvane-test-probe|python3 @root@/tests/obs/bench_module_load.py --install tests/obs/bench-install --probe tests/norvane-test-probe.so --work tests/obs/bench-load"
	"same with a session bus|norvane-test-probe|python3 @root@/tests/obs/bench_module_load.py --install tests/obs/bench-install --probe tests/norvane-test-probe.so --work tests/obs/bench-load-bus --session-bus"
	"P-WEAVE receiver|pweave_bench|plugin/services/pweave/tests/pweave_bench"
	"camera source frame cost|bench_camera_frame|xvfb-run -a plugin/source/camera/tests/bench_camera_frame 2000"
	"camera source arrival|bench_camera_arrival|xvfb-run -a plugin/source/camera/tests/bench_camera_arrival 8"
	"OBS memory, live 30 min|obs_vault_writer|python3 @root@/tests/obs/session_soak.py --live-minutes 30 --malloc-info --no-obs-profiler --install tests/obs/bench-install --probe tests/norvane-test-probe.so --vault-writer tests/obs_vault_writer --work tests/obs/bench-soak"
)

bash "$root/scripts/install-deps.sh" >/dev/null
(cd "$root/tests" && npm ci --no-audit --no-fund >/dev/null)
targets=()
for b in "${benches[@]}"; do
	IFS='|' read -r _ target _ <<<"$b"
	targets+=(--target "$target")
done
bash "$root/scripts/build.sh" "$dir" -DNORVANE_BUILD_TESTS=ON "${targets[@]}" --target norvane-cam \
	--target norvane_cam_webrtc >/dev/null
# Real OBS loads the module from what `cmake --install` puts down.
rm -rf "$dir/tests/obs/bench-install"
cmake --install "$dir" --prefix "$dir/tests/obs/bench-install" >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for b in "${benches[@]}"; do
	IFS='|' read -r name _ cmd <<<"$b"
	echo "running $name ..." >&2
	(cd "$dir" && NORVANE_SOURCE_DIR="$root" NORVANE_BINARY_DIR="$dir" \
		"$root/scripts/in-netns.sh" ${cmd//@root@/$root}) >"$out/$name.txt" 2>"$out/$name.err" ||
		echo "exit status $? (stderr: $(tail -n 3 "$out/$name.err" | tr '\n' ' '))" >>"$out/$name.txt"
done

printf '\n| %-24s | %s\n|%s|%s\n' "benchmark" "figure" "--------------------------" "--------"
for b in "${benches[@]}"; do
	IFS='|' read -r name _ _ <<<"$b"
	while IFS= read -r line; do
		# libobs's own log lines are not figures
		case "$line" in info:* | debug:* | warning:* | error:*) continue ;; esac
		[ -n "${line// /}" ] && printf '| %-24s | %s\n' "$name" "$line"
	done <"$out/$name.txt"
done
