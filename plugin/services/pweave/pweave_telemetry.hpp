#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace relmux {

// One registered path of the multipath receiver.
struct PathState {
	uint8_t path_id = 0;
	bool is_tcp = false;
	int socket = -1; // socket of the latest packet
	sockaddr_storage addr{};
	int32_t addr_len = 0;
	int64_t last_seen_ms = 0;
	uint64_t packets = 0; // accepted packets other than HELLO
	uint64_t bytes = 0;
	uint64_t window_bytes = 0;
	int64_t window_start_ms = 0;
	uint32_t kbps = 0;
};

struct PathStat {
	uint8_t path_id = 0;
	std::string label;
	bool active = false;
	uint32_t kbps = 0;
	uint64_t packets = 0;
	uint64_t bytes = 0;
};

// Snapshot of the receiver for the source's telemetry text.
struct BondTelemetry {
	bool running = false;
	bool any_active = false;
	bool bonded = false;
	uint32_t total_kbps = 0;
	uint64_t delivered = 0;
	uint64_t skipped = 0;
	uint64_t duplicates = 0;
	std::string status_text;
	std::vector<PathStat> paths;
};

// Liveness windows: sending DATA (heard within 2000 ms), the short gap wait (heard less than
// 2000 ms ago) and the telemetry (heard within 1800 ms).
inline bool PathLiveForSending(int64_t now, int64_t last_seen)
{
	return now - last_seen <= 2000;
}
inline bool PathCountsForShortWait(int64_t now, int64_t last_seen)
{
	return now - last_seen < 2000;
}
inline bool PathActive(int64_t now, int64_t last_seen)
{
	return now - last_seen <= 1800;
}

const char *PathLabel(uint8_t path_id);

// Receive-rate update after a packet was counted into window_bytes.
void UpdatePathRate(PathState &path, int64_t now);

BondTelemetry MakeBondTelemetry(bool running, uint64_t delivered, uint64_t skipped, uint64_t duplicates,
				const std::vector<PathState> &paths, int64_t now);

// The receiver's monotonic millisecond clock.
int64_t PWeaveNowMs();

} // namespace relmux
