#!/usr/bin/env bash
# Runs a command on a small private LAN: two network namespaces joined by a veth pair, this PC at
# 192.168.77.2 and a UPnP gateway at 192.168.77.1 (default route). Nothing can leave the LAN.
#
#   run_lan.sh miniupnpd -- COMMAND...          Debian's miniupnpd, WAN side on a second veth pair
#   run_lan.sh fixture [gateway.py args] -- COMMAND...
#
# The command sees NORVANE_UPNP_HOST_IP (its own address) and, with the fixture,
# NORVANE_UPNP_RECORD (what the gateway heard, one JSON object a line).
# Exit status 77 means the machine cannot run the gateway (ctest reports the test as skipped).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
kind=$1
shift
gateway_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
	gateway_args+=("$1")
	shift
done
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || { echo "usage: run_lan.sh miniupnpd|fixture [args] -- command..." >&2; exit 2; }

id=$$
gw_ns=nvupnp-gw-$id
host_ns=nvupnp-pc-$id
work=$(mktemp -d)
gateway_pid=

cleanup() {
	if [ -n "$gateway_pid" ]; then
		kill "$gateway_pid" 2>/dev/null || true
		wait "$gateway_pid" 2>/dev/null || true
	fi
	ip netns del "$gw_ns" 2>/dev/null || true
	ip netns del "$host_ns" 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$gw_ns"
ip netns add "$host_ns"
# Made inside the namespaces, so no interface ever appears on this machine's own network.
ip -n "$gw_ns" link add "nvul$id" type veth peer name "nvuh$id" netns "$host_ns"
ip -n "$gw_ns" addr add 192.168.77.1/24 dev "nvul$id"
ip -n "$host_ns" addr add 192.168.77.2/24 dev "nvuh$id"
ip -n "$gw_ns" link set lo up
ip -n "$gw_ns" link set "nvul$id" up
ip -n "$host_ns" link set lo up
ip -n "$host_ns" link set "nvuh$id" up
ip -n "$host_ns" route add default via 192.168.77.1

wait_ready() { # condition command, gives up after 10 s
	for _ in $(seq 100); do
		if "$@" 2>/dev/null; then
			return 0
		fi
		if ! kill -0 "$gateway_pid" 2>/dev/null; then
			break
		fi
		sleep 0.1
	done
	echo "gateway did not come up" >&2
	cat "$work/gateway.log" >&2 || true
	exit 1
}

case $kind in
miniupnpd)
	command -v miniupnpd >/dev/null || [ -x /usr/sbin/miniupnpd ] || { echo "miniupnpd missing" >&2; exit 77; }
	command -v nft >/dev/null || [ -x /usr/sbin/nft ] || { echo "nft missing" >&2; exit 77; }
	ip -n "$gw_ns" link add "nvuw$id" type veth peer name "nvux$id"
	ip -n "$gw_ns" addr add 203.0.113.2/24 dev "nvuw$id"
	ip -n "$gw_ns" link set "nvuw$id" up
	ip -n "$gw_ns" link set "nvux$id" up
	# The chains miniupnpd fills (its nftables defaults).
	if ! ip netns exec "$gw_ns" /usr/sbin/nft -f "$here/miniupnpd.nft"; then
		echo "no nftables support here" >&2
		exit 77
	fi
	# The WAN address must look public to miniupnpd; it is only declared, never used, inside the namespace.
	cat >"$work/miniupnpd.conf" <<CONF
ext_ifname=nvuw$id
ext_ip=11.11.11.11
listening_ip=nvul$id
http_port=5000
enable_natpmp=no
enable_upnp=yes
secure_mode=yes
system_uptime=yes
force_igd_desc_v1=yes
lease_file=$work/upnp.leases
uuid=6c4f2a50-4b0e-4d8a-9d1e-6b5a2f1d0c77
deny 60001 192.168.77.0/24 0-65535
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
	# A router has a processor of its own: the gateway runs ahead of the tests that load this
	# machine, so its answers come within the port mapper's 1.2 s search window as a router's do.
	ip netns exec "$gw_ns" nice -n -10 /usr/sbin/miniupnpd -d -f "$work/miniupnpd.conf" -P "$work/miniupnpd.pid" \
		>"$work/gateway.log" 2>&1 &
	gateway_pid=$!
	wait_ready ip netns exec "$host_ns" bash -c 'exec 3<>/dev/tcp/192.168.77.1/5000'
	;;
fixture)
	: >"$work/record.jsonl"
	# Ahead of the machine's other load, as above.
	ip netns exec "$gw_ns" nice -n -10 /usr/bin/python3 "$here/gateway.py" --lan-ip 192.168.77.1 --record "$work/record.jsonl" \
		--ready "$work/ready" "${gateway_args[@]}" >"$work/gateway.log" 2>&1 &
	gateway_pid=$!
	wait_ready test -e "$work/ready"
	export NORVANE_UPNP_RECORD=$work/record.jsonl
	;;
*)
	echo "unknown gateway kind $kind" >&2
	exit 2
	;;
esac

export NORVANE_UPNP_HOST_IP=192.168.77.2
status=0
ip netns exec "$host_ns" "$@" || status=$?
if [ $status -ne 0 ]; then
	echo "--- gateway log" >&2
	tail -n 60 "$work/gateway.log" >&2 || true
fi
exit $status
