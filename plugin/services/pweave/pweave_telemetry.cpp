/*
 * Turns each path's receive counters into a telemetry snapshot. UpdatePathRate turns the bytes
 * counted over a window of at least 500 ms into kbps. MakeBondTelemetry counts a path as active if
 * it was heard within 1800 ms, adds up the active paths' rates and builds a status line.
 * PWeaveNowMs supplies the clock both compare against.
 */
#include "services/pweave/pweave_telemetry.hpp"

#include <chrono>
#include <cstdio>

namespace relmux {

const char *PathLabel(uint8_t path_id)
{
	switch (path_id) {
	case 0:
		return "USB Ethernet";
	case 1:
		return "USB ADB";
	case 2:
		return "LAN";
	case 3:
		return "Wi-Fi";
	case 4:
		return "4G/5G";
	default:
		return "Direct";
	}
}

void UpdatePathRate(PathState &path, int64_t now)
{
	int64_t elapsed = now - path.window_start_ms;
	// Below 500 ms the window stays open and bytes keep adding up; for example, 62,500 bytes over
	// 500 ms gives 62500 * 8 / 0.5 / 1000 = 1000 kbps.
	if (elapsed < 500)
		return;
	double seconds = double(elapsed) / 1000.0;
	if (seconds > 0)
		path.kbps = uint32_t(double(path.window_bytes) * 8.0 / seconds / 1000.0);
	path.window_bytes = 0;
	path.window_start_ms = now;
}

BondTelemetry MakeBondTelemetry(bool running, uint64_t delivered, uint64_t skipped, uint64_t duplicates,
				const std::vector<PathState> &paths, int64_t now)
{
	BondTelemetry t;
	t.running = running;
	t.delivered = delivered;
	t.skipped = skipped;
	t.duplicates = duplicates;
	int active = 0;
	std::string labels, values;
	for (const auto &p : paths) {
		PathStat s;
		s.path_id = p.path_id;
		s.label = PathLabel(p.path_id);
		s.active = PathActive(now, p.last_seen_ms);
		// A stale path reports 0 kbps, but its last computed rate and its packet and byte totals
		// are kept.
		s.kbps = s.active ? p.kbps : 0;
		s.packets = p.packets;
		s.bytes = p.bytes;
		if (s.active) {
			++active;
			t.any_active = true;
			t.total_kbps += p.kbps;
			char mbps[32];
			std::snprintf(mbps, sizeof(mbps), "%.1f", double(p.kbps) / 1000.0);
			if (!labels.empty()) {
				labels += " + ";
				values += " + ";
			}
			labels += s.label;
			values += mbps;
		}
		t.paths.push_back(std::move(s));
	}
	// Two or more active paths make the bond; for example, LAN at 2340 kbps and Wi-Fi at 1200 kbps
	// give "BONDED (LAN + Wi-Fi): 2.3 + 1.2 Mbps".
	t.bonded = active >= 2;
	if (active >= 2)
		t.status_text = "BONDED (" + labels + "): " + values + " Mbps";
	else if (active == 1)
		t.status_text = "P-WEAVE Direct (" + labels + "): " + values + " Mbps";
	else
		t.status_text = running ? "Standard ICE / Waiting" : "Idle";
	return t;
}

int64_t PWeaveNowMs()
{
	// The steady clock's epoch is arbitrary, so these values only mean something when compared
	// with each other.
	return std::chrono::duration_cast<std::chrono::milliseconds>(
		   std::chrono::steady_clock::now().time_since_epoch())
	    .count();
}

} // namespace relmux
