#!/usr/bin/env bash
# Runs a command in a new network namespace with only loopback up, so nothing it sends can
# leave this machine.
set -euo pipefail
exec unshare -n -- bash -c 'ip link set lo up && exec "$@"' _ "$@"
