#pragma once

#include <obs.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_pacer.hpp"
#include "idle_fill.hpp"
#include "norvane_cam_webrtc.h"
#include "services/pweave/pweave_receiver.hpp"
#include "services/signaling/source_signaling_target.hpp"
#include "source_worker.hpp"

namespace relmux {

// What the source shows while no live frame replaces it.
enum OverlayState : int32_t {
	Idle = 0,
	Live = 1,
	Disconnected = 2,
};

// What a fabricated-candidate thread owns; it never touches the source.
struct PWeaveCandidateArgs {
	const relmux_vtable_t *vtable = nullptr;
	relmux_peer_t *peer = nullptr;
	std::string sdp_mid;
	int32_t sdp_mline_index = 0;
	std::string candidate;
	std::shared_ptr<std::atomic<bool>> alive;
};

// The camera source: one OBS input fed by one paired phone.
//
// Lock order: session_mutex before config_mutex, candidate_thread_mutex and frame_mutex;
// config_mutex is released before frame_mutex is taken; nothing is taken under frame_mutex.
// session_mutex is held across runtime calls, so no runtime callback takes it. OBS's threads
// (graphics, audio, UI) wait only for config_mutex, frame_mutex and telemetry_mutex and at most
// try session_mutex: what waits for the service manager runs on `worker`, what waits for the
// session or the runtime on `session_worker`. The regenerate button announces the new code on the
// UI thread itself: the registry and the queued send hold no lock across a handler or a socket
// write.
class RelmuxSource final : public ISourceSignalingTarget {
public:
	RelmuxSource(obs_source_t *source, obs_data_t *settings);
	~RelmuxSource() override;
	RelmuxSource(const RelmuxSource &) = delete;
	RelmuxSource &operator=(const RelmuxSource &) = delete;

	std::string GetSourceUuid() override;
	std::string GetChannelCode() override;
	std::string GetSourceLabel() override;
	std::string GetNetworkMode() override;
	bool AllowsRemoteTakeover() override;
	bool UsesGlobalTurn() override;
	uint16_t GetUdpPortHint() override;

	void OnPairRequest(const std::string &session_id, const std::string &device_id, const std::string &device_name,
			   bool force_takeover) override;
	void OnSdpOffer(const std::string &session_id, const std::string &sdp, bool ice_restart,
			bool use_pweave) override;
	void OnRemoteIceCandidate(const std::string &session_id, const std::string &sdp_mid, int sdp_mline_index,
				  const std::string &candidate) override;
	void OnBondCandidates(const std::string &session_id, const std::vector<BondEndpoint> &endpoints) override;
	void OnUnpair(const std::string &session_id, const std::string &reason) override;
	void OnChannelRegenerated(const std::string &session_id) override;
	void OnPeerSignalingOffline(const std::string &session_id) override;

	// Takes the values and applies the aspect policy at once, and hands the card, the
	// re-registration and the peer calls to the source's workers: OBS calls it on its graphics
	// thread.
	void Update(obs_data_t *settings);
	// The new code is in force at once, for the control plane too; the pairing ends on the session
	// worker.
	void RegenerateChannelCode();
	void ResetPairingOverlay();
	void RenderOverlay();
	// OBS starts showing the source (graphics thread): outputs the overlay again, since OBS drops
	// a frame that no view drew.
	void OnShow();
	std::string BuildTelemetryText();
	// Returns once every job handed to the workers before the call has run.
	void DrainWorkersForTesting();

	int32_t Width() const { return output_width.load(); }
	int32_t Height() const { return output_height.load(); }
	obs_source_t *ObsSource() const { return source; }
	int32_t GetOverlayState() const { return overlay_state.load(); }

	// Runtime callbacks (user_data is the source).
	static void OnVideoFrame(void *user_data, const relmux_video_frame_t *frame);
	static void OnAudio(void *user_data, const float *const *planes, size_t channels, size_t frames,
			    int32_t sample_rate);
	static void OnLocalCandidate(void *user_data, const char *sdp_mid, int32_t sdp_mline_index,
				     const char *candidate);
	static void OnPeerState(void *user_data, int32_t ice_state, int32_t path_type);

private:
	void ApplyAspectPolicy();
	// The parts of Update that may wait: on `worker`, and for the session on `session_worker`.
	void ApplySettings();
	void ApplyPeerSettings();
	// Both: the caller holds session_mutex.
	void CreatePeer();
	void DestroyPeer();
	// The caller holds session_mutex; keeps the lock-free copy of the session id in step.
	void SetSession(const std::string &session, const std::string &device, const std::string &name);
	void UnpairLocked();
	// The caller holds session_mutex. Ends a pairing accepted before regeneration number
	// `regeneration` (it came in through a code no longer in force) as the button does; true when
	// there was one.
	bool EndPairingBeforeLocked(uint64_t regeneration);
	// The peer has gone and with it the stream: what an unpair shows.
	void ShowStreamEnded();
	std::string CurrentSignalSession();
	void OutputBlackFrame();
	void OutputIdleCard();

	obs_source_t *const source;

	std::mutex config_mutex;
	std::string source_uuid;                // config_mutex
	std::string channel_code;               // config_mutex
	std::string source_label = "Vivorov Odu"; // config_mutex
	int32_t network_mode = 0;               // config_mutex
	bool use_global_turn = false;           // config_mutex
	int32_t jitter_preset = 3;              // config_mutex
	int32_t aspect_policy = 0;              // config_mutex
	int32_t manual_rotate = 0;              // config_mutex
	int32_t on_disconnect = 0;              // config_mutex
	bool show_idle_qr = true;               // config_mutex
	bool allow_remote_takeover = false;     // config_mutex

	std::mutex session_mutex;
	relmux_peer_t *peer = nullptr; // session_mutex
	// The same handle for the runtime's callbacks, which must not wait for session_mutex.
	std::atomic<relmux_peer_t *> callback_peer{nullptr};
	std::string session_id;        // session_mutex
	std::string device_id;         // session_mutex
	std::string device_name;       // session_mutex
	// Set by the destructor before it destroys the peer: from then on no handler pairs, answers or
	// creates a peer, whatever the service manager still delivers.
	bool closing = false; // session_mutex
	int refused_offers = 0; // session_mutex: offers in a row the peer gave no answer to
	// Codes the regenerate button has minted; raised before the control plane hears of the new one.
	std::atomic<uint64_t> regenerations{0};
	uint64_t paired_regeneration = 0; // session_mutex: `regenerations` as the pairing's request saw it

	// A copy of session_id for the runtime's signaling thread, which must not wait for
	// session_mutex. Written together with session_id; never held across another call.
	std::mutex signal_session_mutex;
	std::string signal_session_id; // signal_session_mutex

	std::atomic<bool> pweave_mode{false};
	std::atomic<bool> pweave_candidate_sent{false};
	std::shared_ptr<std::atomic<bool>> alive;

	std::mutex candidate_thread_mutex;
	std::thread candidate_thread; // candidate_thread_mutex
	// Candidate threads replaced by a newer one. They cannot be joined on the runtime's signaling
	// thread (their call waits for it), so DestroyPeer joins them before the peer goes.
	std::vector<std::thread> retired_candidate_threads; // candidate_thread_mutex

	PWeaveReceiver receiver;

	std::atomic<int32_t> overlay_state{Idle};
	std::atomic<bool> has_video{false};
	std::atomic<int32_t> output_width{1280};
	std::atomic<int32_t> output_height{720};
	std::atomic<int32_t> peer_state{0};
	std::atomic<int32_t> path_type{0};
	AudioPacer audio_pacer;

	// What the card in idle_frame shows; a card is painted again only when one of these changes.
	struct IdleCardContent {
		std::string channel_code;
		std::string label;
		bool show_qr = false;
		bool operator==(const IdleCardContent &) const = default;
	};

	std::mutex frame_mutex;
	IdleCardImage idle_frame;          // frame_mutex
	IdleCardContent idle_frame_content; // frame_mutex
	std::vector<uint8_t> black_frame; // frame_mutex

	// The last peer and receiver telemetry read, shown while a handler holds session_mutex.
	// Taken after session_mutex; the runtime is called under it, never calls back into it.
	std::mutex telemetry_mutex;
	bool telemetry_has_peer = false;     // telemetry_mutex
	relmux_telemetry_t telemetry_last{}; // telemetry_mutex
	BondTelemetry telemetry_bond;        // telemetry_mutex

	// An ApplySettings / ApplyPeerSettings is posted and has not started: later updates ride on it.
	std::atomic<bool> settings_pending{false};
	std::atomic<bool> peer_settings_pending{false};
	// show_idle_qr changed since the last ApplySettings.
	std::atomic<bool> idle_qr_changed{false};
	// Two threads, so that the card and the control plane never wait behind a pairing handler. Stopped first by the destructor; their jobs use the members above.
	SourceWorker worker;
	SourceWorker session_worker;
};

// Registers the source type with libobs; once, from the module's load.
void RegisterSourceType();

} // namespace relmux
