#!/usr/bin/env bash
# Runs every test: installs what is needed, builds a normal, an AddressSanitizer+UBSan and a
# ThreadSanitizer tree. Every test runs in the normal tree; all but those labelled "nosan" or
# "fuzz" in the ASan tree; those labelled "tsan" in the TSan tree. The sanitizer trees build only
# the tests they run. Prints the time of each phase at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
export NORVANE_JOBS=${NORVANE_JOBS:-$jobs}

phases=()
phase() {
	local name=$1 start=$SECONDS rc=0
	shift
	echo "== $name"
	"$@" || rc=$?
	phases+=("$(printf '%-22s %4d s  %s' "$name" $((SECONDS - start)) "$([ $rc -eq 0 ] && echo ok || echo FAILED)")")
	return $rc
}

deps() {
	bash "$root/scripts/install-deps.sh"
	if [ -f "$root/tests/package.json" ]; then
		(cd "$root/tests" && npm ci --no-audit --no-fund >/dev/null)
	fi
}

# Tests that run OBS or Chromium claim several cores (their PROCESSORS property), so ctest never
# runs more than the machine's cores' worth at once. (--test-load would hold back every test on a
# two-core machine for as long as the load average stays above 2.)
run_ctest() {
	local dir=$1
	shift
	(cd "$dir" && ctest --output-on-failure -j"$jobs" "$@")
}

phase dependencies deps
phase "build normal" bash "$root/scripts/build.sh" "$root/build" -DNORVANE_BUILD_TESTS=ON
phase "build asan" bash "$root/scripts/build.sh" "$root/build-asan" -DNORVANE_BUILD_TESTS=ON \
	-DNORVANE_SANITIZE=address "-DNORVANE_TEST_SKIP=nosan;fuzz" --target norvane_selected_tests
phase "build tsan" bash "$root/scripts/build.sh" "$root/build-tsan" -DNORVANE_BUILD_TESTS=ON \
	-DNORVANE_SANITIZE=thread -DNORVANE_TEST_ONLY=tsan --target norvane_selected_tests

status=0
phase "tests normal" run_ctest "$root/build" || status=1
phase "tests asan" run_ctest "$root/build-asan" -LE "nosan|fuzz" || status=1
phase "tests tsan" run_ctest "$root/build-tsan" -L tsan || status=1

echo "== phase times ($jobs cores)"
printf '%s\n' "${phases[@]}"
exit $status
