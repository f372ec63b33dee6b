/*
 * Builds the multiline text for the source's read-only telemetry field. BuildTelemetryText gathers
 * the inputs: peer and bond readings refreshed only when the session lock is free, otherwise the
 * cached ones kept under telemetry_mutex, plus the account and connection state from the service
 * manager. FormatTelemetryText then renders either the live layout or the waiting layout that
 * shows the channel code.
 */
#include "telemetry_text.hpp"

#include "relmux_source.hpp"
#include "runtime_binding.hpp"
#include "services/signaling/service_manager.hpp"

#include <cstdio>

namespace relmux {

namespace {

// Unknown path codes, 0 included, read as Idle.
const char *PathText(int32_t path_type)
{
	switch (path_type) {
	case 1:
		return "LAN Direct";
	case 2:
		return "IPv6 Direct";
	case 3:
		return "IPv4 STUN";
	case 4:
		return "Custom TURN";
	default:
		return "Idle";
	}
}

// States 2 and 3 both count as live, the same pair the pairing handlers treat as media flowing.
const char *StateText(int32_t ice_state)
{
	switch (ice_state) {
	case 0:
		return "Waiting for Camera";
	case 1:
		return "Connecting (ICE)...";
	case 2:
	case 3:
		return "Live (P2P)";
	case 4:
		return "Failed";
	case 5:
		return "Reconnecting...";
	default:
		return "Closed";
	}
}

} // namespace

std::string FormatTelemetryText(const TelemetryInputs &in)
{
	const char *account = in.email.empty() ? "Not signed in" : in.email.c_str();
	const char *signaling = in.signaling_connected ? "Connected" : "Offline";
	// snprintf truncates anything past 511 characters and always terminates the buffer.
	char text[512];
	if (in.has_peer) {
		const relmux_telemetry_t &t = in.peer;
		// An active multipath bond's status replaces the peer's single path type.
		const std::string path = in.multipath_active ? in.multipath_status : PathText(t.path_type);
		// decoder_name need not be terminated, so the copy is one byte longer and %.* reads at
		// most the field's size.
		char decoder[sizeof(t.decoder_name) + 1] = {};
		std::snprintf(decoder, sizeof(decoder), "%.*s", static_cast<int>(sizeof(t.decoder_name)),
			      t.decoder_name);
		std::snprintf(text, sizeof(text),
			      "Account: %s | Signaling: %s\nState: %s | Path: %s\n"
			      "RTT: %.1f ms | Jitter Buffer: %.1f ms | Est. Latency: %.1f ms\n"
			      "Video: %ux%u @ %.1f fps | %u kbps | Loss: %.2f%%\nDecoder: %s (%s)",
			      account, signaling, StateText(t.ice_state), path.c_str(), t.rtt_ms, t.jitter_buffer_ms,
			      t.est_latency_ms, t.width, t.height, t.fps, t.bitrate_kbps, t.loss_percent, decoder,
			      t.hw_decoder ? "HW" : "SW");
	} else {
		std::snprintf(text, sizeof(text),
			      "Account: %s | Signaling: %s\nState: Waiting for Vivorov Odu Android (%s)\n"
			      "Multipath: P-WEAVE Auto (USB + Wi-Fi / Wi-Fi + 4G/5G)\n"
			      "Decoder: VA-API + FFmpeg H.264 Ready",
			      account, signaling, in.channel_code.c_str());
	}
	return text;
}

std::string RelmuxSource::BuildTelemetryText()
{
	TelemetryInputs in;
	BondTelemetry bond;
	{
		// OBS builds the property sheet on its UI thread: while a pairing handler holds the
		// session, the sheet shows the last reading instead of waiting for it.
		std::unique_lock session(session_mutex, std::try_to_lock);
		std::lock_guard lock(telemetry_mutex);
		// When the lock is busy, the values cached by an earlier call are shown; before any
		// successful read they are whatever the members were initialised to.
		if (session.owns_lock()) {
			const relmux_vtable_t *table = RuntimeTable();
			telemetry_has_peer = table && peer;
			if (telemetry_has_peer)
				table->peer_get_telemetry(peer, &telemetry_last);
			// The handlers start the receiver under the session lock, holding its own lock
			// through a STUN look-up: read it only here.
			telemetry_bond = receiver.GetTelemetry();
		}
		in.has_peer = telemetry_has_peer;
		if (in.has_peer)
			in.peer = telemetry_last;
		bond = telemetry_bond;
	}
	auto &manager = RelMuxServiceManager::Instance();
	in.email = manager.GetSettings().email;
	in.signaling_connected = manager.IsConnected();
	in.multipath_active = bond.any_active;
	in.multipath_status = bond.status_text;
	// Only the waiting layout prints the channel code, so it is fetched only then.
	if (!in.has_peer)
		in.channel_code = GetChannelCode();
	return FormatTelemetryText(in);
}

} // namespace relmux
