#!/usr/bin/env bash
# The camera source's benchmarks, figures only: what one decoded frame costs in the plug-in at
# 720p and 1080p with its allocations per frame, and the arrival-to-OBS delay per jitter preset
# against Chromium. Both run a headless libobs, which needs a display (xvfb-run), inside a private
# network namespace. Usage: tests/obs/bench_camera.sh [build-dir] [frames] [seconds per preset]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$root/build}
frames=${2:-2000}
seconds=${3:-8}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_BUILD_TESTS=ON >/dev/null
cmake --build "$dir" -j"${NORVANE_JOBS:-$(nproc)}" --target bench_camera_frame bench_camera_arrival >/dev/null
(cd "$root/tests" && [ -d node_modules ] || npm ci --no-audit --no-fund >/dev/null)
quiet() { grep -v '^\(info\|debug\|warning\):'; }
"$root/scripts/in-netns.sh" xvfb-run -a "$dir/plugin/source/camera/tests/bench_camera_frame" "$frames" 2>/dev/null | quiet
NORVANE_SOURCE_DIR="$root" NORVANE_BINARY_DIR="$dir" "$root/scripts/in-netns.sh" xvfb-run -a \
	"$dir/plugin/source/camera/tests/bench_camera_arrival" "$seconds" 2>/dev/null | quiet
