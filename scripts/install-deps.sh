#!/usr/bin/env bash
# Installs everything the build, the main job and the tests need on Debian 12.
# Safe to run again: apt skips what is already there.
set -euo pipefail

# One package per line in scripts/deps/*.txt; "#" starts a comment.
mapfile -t PACKAGES < <(cat "$(dirname "$0")"/deps/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)

missing=()
for p in "${PACKAGES[@]}"; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
	SUDO=""
	[ "$(id -u)" -eq 0 ] || SUDO="sudo"
	export DEBIAN_FRONTEND=noninteractive
	$SUDO apt-get update
	# miniupnpd's package asks questions and starts a service; neither is wanted here
	echo "miniupnpd miniupnpd/start_daemon boolean false" | $SUDO debconf-set-selections || true
	$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
