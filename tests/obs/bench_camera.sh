#!/usr/bin/env bash
# The camera source's benchmark: what one decoded frame costs in the plug-in at 720p and 1080p
# and the allocations it makes per frame, in a headless libobs under Xvfb (libobs will not start
# without a display), in a private network namespace. Prints figures.
# Usage: tests/obs/bench_camera.sh [build-dir] [frames]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$root/build}
frames=${2:-2000}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_BUILD_TESTS=ON >/dev/null
cmake --build "$dir" -j"${NORVANE_JOBS:-$(nproc)}" --target bench_camera_frame >/dev/null
"$root/scripts/in-netns.sh" xvfb-run -a "$dir/plugin/source/camera/tests/bench_camera_frame" "$frames" 2>/dev/null |
	grep -v '^\(info\|debug\|warning\):'
