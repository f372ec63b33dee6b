#!/usr/bin/env bash
# Configures and builds one tree.
# Usage: scripts/build.sh [build-dir] [cmake -D args...] [--target name...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
config=()
targets=()
while [ $# -gt 0 ]; do
	if [ "$1" = "--target" ]; then
		targets+=(--target "$2")
		shift 2
	else
		config+=("$1")
		shift
	fi
done
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${config[@]}" >/dev/null
cmake --build "$dir" -j"${NORVANE_JOBS:-$(nproc)}" "${targets[@]}"
