#!/usr/bin/env bash
# Runs every test: installs what is needed, builds a normal, an AddressSanitizer+UBSan and a
# ThreadSanitizer tree. Every test runs in the normal tree; all but those labelled "nosan" in
# the ASan tree; those labelled "tsan" in the TSan tree too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

bash "$root/scripts/install-deps.sh"
if [ -f "$root/tests/package.json" ]; then
	(cd "$root/tests" && npm ci --no-audit --no-fund >/dev/null)
fi

bash "$root/scripts/build.sh" "$root/build" -DNORVANE_BUILD_TESTS=ON
bash "$root/scripts/build.sh" "$root/build-asan" -DNORVANE_BUILD_TESTS=ON -DNORVANE_SANITIZE=address
bash "$root/scripts/build.sh" "$root/build-tsan" -DNORVANE_BUILD_TESTS=ON -DNORVANE_SANITIZE=thread

status=0
(cd "$root/build" && ctest --output-on-failure -j"$jobs" --test-load "$jobs") || status=1
(cd "$root/build-asan" && ctest --output-on-failure -j"$jobs" --test-load "$jobs" -LE nosan) || status=1
if (cd "$root/build-tsan" && ctest -N -L tsan | grep -q "Total Tests: [1-9]"); then
	(cd "$root/build-tsan" && ctest --output-on-failure -j"$jobs" --test-load "$jobs" -L tsan) || status=1
fi
exit $status
