#pragma once

#include "norvane_cam_webrtc.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace relmux {

// One object of a standard statistics report: id, type and the members it carries.
struct StatsObject {
	std::string id;
	std::string type; // "transport", "candidate-pair", "local-candidate", "remote-candidate", "inbound-rtp"
	std::map<std::string, std::string> strings;
	std::map<std::string, double> numbers;

	const std::string *String(const char *name) const;
	const double *Number(const char *name) const;
};

using StatsReport = std::vector<StatsObject>;

// Decoder name until the decoding side reports its own.
inline constexpr const char kDefaultDecoderName[] = "VAAPI-H264";

// The telemetry record and the byte counters the bit rate is computed from.
struct TelemetryState {
	TelemetryState();
	relmux_telemetry_t telemetry;
	uint64_t prev_bytes_received = 0;
	int64_t prev_bytes_time_ms = 0;
	uint32_t prev_bytes_ssrc = 0; // the stream prev_bytes_received counts
};

// Folds one report into the telemetry; a value the report lacks keeps its previous value.
void UpdateTelemetryFromStats(const StatsReport &report, TelemetryState &state, int64_t now_ms);

// Monotonic clock in whole milliseconds.
int64_t MonotonicMs();

} // namespace relmux
