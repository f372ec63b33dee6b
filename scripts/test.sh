#!/usr/bin/env bash
# Runs every test: installs what is needed, builds a normal and a sanitizer tree, runs CTest
# in both (tests labelled "nosan" run only in the normal tree).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

bash "$root/scripts/install-deps.sh"
if [ -f "$root/tests/package.json" ]; then
	(cd "$root/tests" && npm ci --no-audit --no-fund >/dev/null)
fi

bash "$root/scripts/build.sh" "$root/build"
bash "$root/scripts/build.sh" "$root/build-asan" -DNORVANE_SANITIZE=address -DNORVANE_BUILD_PLUGIN=ON

status=0
(cd "$root/build" && ctest --output-on-failure -j"$jobs") || status=1
(cd "$root/build-asan" && ctest --output-on-failure -j"$jobs" -LE nosan) || status=1
exit $status
