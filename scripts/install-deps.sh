#!/usr/bin/env bash
# Installs everything the build, the main job and the tests need on Debian 12.
# Safe to run again: apt skips what is already there.
set -euo pipefail

PACKAGES=(
	# build
	build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
	# runtime library
	libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
	gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
	gstreamer1.0-plugins-ugly gstreamer1.0-nice gstreamer1.0-tools libnice-dev
	libavcodec-dev libavutil-dev libva-dev libyuv-dev
	# OBS module
	obs-studio libobs-dev qtbase5-dev nlohmann-json3-dev libqrcodegencpp-dev
	libcurl4-openssl-dev libboost-dev libssl-dev libsecret-1-dev
	# tests and the main job
	libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth x11-apps imagemagick
	iproute2 coturn miniupnpd chromium adb python3-aiohttp python3-websockets
	fonts-dejavu-core procps psmisc nodejs
)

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
