#include "peer/peer_telemetry.hpp"

#include <cstring>
#include <ctime>

namespace relmux {

const std::string *StatsObject::String(const char *name) const
{
	auto it = strings.find(name);
	return it == strings.end() ? nullptr : &it->second;
}

const double *StatsObject::Number(const char *name) const
{
	auto it = numbers.find(name);
	return it == numbers.end() ? nullptr : &it->second;
}

TelemetryState::TelemetryState()
{
	std::memset(&telemetry, 0, sizeof(telemetry));
	std::strncpy(telemetry.decoder_name, kDefaultDecoderName, sizeof(telemetry.decoder_name) - 1);
}

int64_t MonotonicMs()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

const StatsObject *FindById(const StatsReport &report, const std::string &id)
{
	for (const StatsObject &o : report) {
		if (o.id == id)
			return &o;
	}
	return nullptr;
}

} // namespace

void UpdateTelemetryFromStats(const StatsReport &report, TelemetryState &state, int64_t now_ms)
{
	relmux_telemetry_t &t = state.telemetry;

	std::string selected;
	for (const StatsObject &o : report) {
		if (o.type != "transport")
			continue;
		if (const std::string *id = o.String("selectedCandidatePairId"); id && !id->empty()) {
			selected = *id;
			break;
		}
	}

	std::string local_id, remote_id;
	for (const StatsObject &o : report) {
		if (o.type != "candidate-pair")
			continue;
		if (!selected.empty() && o.id != selected)
			continue;
		if (const double *rtt = o.Number("currentRoundTripTime"))
			t.rtt_ms = *rtt * 1000.0;
		if (const std::string *l = o.String("localCandidateId"))
			local_id = *l;
		if (const std::string *r = o.String("remoteCandidateId"))
			remote_id = *r;
		if (!selected.empty())
			break;
	}

	if (!remote_id.empty()) {
		const StatsObject *remote = FindById(report, remote_id);
		if (remote && remote->type != "remote-candidate")
			remote = nullptr;
		const StatsObject *local = local_id.empty() ? nullptr : FindById(report, local_id);
		if (local && local->type != "local-candidate")
			local = nullptr;
		std::string remote_type, local_type, remote_ip;
		if (remote && remote->String("candidateType"))
			remote_type = *remote->String("candidateType");
		if (local && local->String("candidateType"))
			local_type = *local->String("candidateType");
		if (remote && remote->String("ip"))
			remote_ip = *remote->String("ip");
		if (remote_type == "relay" || local_type == "relay")
			t.path_type = 4;
		else if (remote_type == "host" && local_type == "host")
			t.path_type = 1;
		else if (!remote_ip.empty() && remote_ip.find(':') != std::string::npos)
			t.path_type = 2;
		else if (!remote_type.empty())
			t.path_type = 3;
	}

	for (const StatsObject &o : report) {
		if (o.type != "inbound-rtp")
			continue;
		const std::string *kind = o.String("kind");
		if (!kind || *kind != "video")
			continue;
		if (const double *w = o.Number("frameWidth"))
			t.width = static_cast<uint32_t>(*w);
		if (const double *h = o.Number("frameHeight"))
			t.height = static_cast<uint32_t>(*h);
		if (const double *fps = o.Number("framesPerSecond"))
			t.fps = *fps;
		const double *delay = o.Number("jitterBufferDelay");
		const double *count = o.Number("jitterBufferEmittedCount");
		if (delay && count && *count != 0)
			t.jitter_buffer_ms = *delay / *count * 1000.0;
		if (const std::string *decoder = o.String("decoderImplementation")) {
			std::memset(t.decoder_name, 0, sizeof(t.decoder_name));
			std::strncpy(t.decoder_name, decoder->c_str(), sizeof(t.decoder_name) - 1);
			t.hw_decoder = decoder->find("VAAPI") != std::string::npos ? 1 : 0;
		}
		if (const double *bytes_value = o.Number("bytesReceived")) {
			const uint64_t bytes = static_cast<uint64_t>(*bytes_value);
			// Another stream's count (the video moved to another track) measures nothing here.
			const double *ssrc_value = o.Number("ssrc");
			const uint32_t ssrc = ssrc_value ? static_cast<uint32_t>(*ssrc_value) : 0;
			if (ssrc != state.prev_bytes_ssrc) {
				state.prev_bytes_ssrc = ssrc;
				state.prev_bytes_time_ms = 0;
			}
			if (state.prev_bytes_time_ms > 0 && now_ms > state.prev_bytes_time_ms &&
			    bytes >= state.prev_bytes_received) {
				const double seconds = static_cast<double>(now_ms - state.prev_bytes_time_ms) / 1000.0;
				const double kbps =
				    static_cast<double>(bytes - state.prev_bytes_received) * 8.0 / seconds / 1000.0;
				t.bitrate_kbps = static_cast<uint32_t>(kbps);
			}
			state.prev_bytes_received = bytes;
			state.prev_bytes_time_ms = now_ms;
		}
		const double *lost = o.Number("packetsLost");
		const double *received = o.Number("packetsReceived");
		if (lost && received) {
			const double l = *lost < 0 ? 0.0 : *lost;
			const double total = l + *received;
			if (total > 0)
				t.loss_percent = l / total * 100.0;
		}
	}

	t.est_latency_ms = t.rtt_ms * 0.5 + t.jitter_buffer_ms;
}

} // namespace relmux
