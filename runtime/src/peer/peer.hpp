#pragma once

#include "norvane_cam_webrtc.h"

#include "peer/jitter_buffer_watch.hpp"
#include "peer/media_seams.hpp"
#include "peer/peer_audio_track.hpp"
#include "peer/peer_media.hpp"
#include "peer/peer_settings.hpp"
#include "peer/peer_telemetry.hpp"
#include "peer/rtcp_round_trip.hpp"
#include "peer/sdp_offer.hpp"

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace relmux {

class Completion;

// Jitter-buffer latency while no preset asks for a minimum. The sinks do not synchronise, so
// this only bounds the wait for a missing packet (room for a retransmission and for a stalled
// receive thread), never the delay of packets that arrive in order.
inline constexpr int kAdaptiveLatencyMs = 100;
inline constexpr int kAdaptiveLatencyMaxMs = 400;
struct JitterBufferWatch;
struct VideoBranch;

// One receive-only WebRTC session: a pipeline holding one webrtcbin, its receive branches and
// the state the caller's callbacks and the telemetry are made from.
//
// Threads: webrtcbin signals and promise replies are posted to "norvane_sig", where every
// callback to the caller runs; pipeline state and jitter latency change on "norvane_worker";
// the bus watch and statistics gathering run on "norvane_net"; an ICE agent restart runs on
// webrtcbin's own thread. Media flows on GStreamer's streaming threads. Locks are never nested
// (ice_mutex_ alone is held into webrtcbin's and libnice's own), and none is held while a
// caller's callback runs.
class Peer : public std::enable_shared_from_this<Peer> {
public:
	Peer(relmux_runtime_t *runtime, const relmux_peer_config_t &config);
	~Peer();
	Peer(const Peer &) = delete;
	Peer &operator=(const Peer &) = delete;

	// Builds and starts the pipeline. RELMUX_OK or RELMUX_ERR_CREATE.
	int32_t Start();
	// After it returns no callback of this peer runs and no media reaches its sinks.
	void Destroy();

	int32_t SetRemoteOfferAndCreateAnswer(const char *offer_sdp, char **out_answer_sdp);
	int32_t AddIceCandidate(const char *sdp_mid, int32_t sdp_mline_index, const char *candidate);
	int32_t SetJitterPreset(int32_t preset);
	void SetManualRotation(int32_t degrees);
	int32_t SendCtrlMessage(const uint8_t *data, size_t len);
	void GetTelemetry(relmux_telemetry_t *out);

	// For the decoding and delivery side.
	const relmux_peer_config_t &Config() const { return config_; }
	bool Destroyed() const { return destroyed_.load(); }
	int32_t ManualRotation() const { return manual_rotation_.load(); }
	int32_t JitterPreset() const { return jitter_preset_.load(); }
	void SetVideoSink(std::shared_ptr<VideoAccessUnitSink> sink);
	void SetAudioDataSink(AudioDataSink *sink) { audio_forwarder_.SetTarget(sink); }
	void SetVideoSize(int32_t width, int32_t height);
	std::shared_ptr<PeerAudioTrack> CurrentAudioTrack();
	// The jitter buffers' latency in milliseconds.
	int LatencyMs();
	void RequestStatsUpdate();
	// Follows the measured interarrival jitter and retransmission round trip (statistics side).
	void AdaptLatency(double jitter_seconds, double retransmission_rtt_ms);
	// Asks the sender for a key frame (a picture-loss indication); any thread.
	void RequestKeyframe();
	PeerMedia *Media() const { return media_.get(); }

	// Signal entry points (webrtcbin's and GStreamer's threads).
	void HandleIceCandidate(guint mline, const char *candidate);
	void HandleIceConnectionState(int state);
	void MarkReceived();
	// The receive watch's tick on "norvane_sig"; false once the peer is destroyed.
	bool CheckReceivingFromTimer();
	void HandleDataChannel(GstWebRTCDataChannel *channel);
	void HandleChannelMessage(std::string bytes, bool binary);
	void HandlePadAdded(GstPad *pad);
	void HandleNewJitterBuffer(GstElement *jitterbuffer, guint session, guint ssrc);
	void HandleBusMessage(GstMessage *message);
	GstPadProbeReturn HandleVideoRtp(VideoBranch &branch, GstBuffer *buffer);
	void HandleAccessUnit(VideoBranch &branch, GstSample *sample);
	// A branch for a new video output, newer than every one before (peer_video_branch.hpp);
	// takes the reference to its depayloader's sink pad.
	std::shared_ptr<VideoBranch> NewVideoBranch(GstPad *depay_sink);
	void HandleAudioSample(GstSample *sample);

private:
	// What an answer we make puts in force; kept to restore it when webrtcbin refuses the answer.
	struct NegotiatedMedia {
		std::vector<std::string> mids;
		bool remote_set = false;
		std::set<uint32_t> video_ssrcs;
		std::map<uint32_t, uint32_t> rtx_ssrcs;
		int cvo_extension_id = 0;
	};
	// Registers a step that waits on webrtcbin, so that a pipeline failure releases its wait;
	// false (and the step finished as failed) once the pipeline has failed.
	bool TrackPending(const std::shared_ptr<Completion> &completion);
	bool WaitFor(const std::shared_ptr<Completion> &completion);
	std::shared_ptr<Completion> Emit(const char *signal, GstWebRTCSessionDescription *desc, bool wants_answer);
	void FailPending();
	void PrepareTransceivers(const OfferPlan &plan);
	void ApplyLatency();
	// Gives a new jitter buffer the latency in force.
	void UseLatencyIn(GstElement *jitterbuffer);
	void OnStateOnSignaling(int state);
	// ICE restarts (peer_ice.cpp). An offer whose credentials differ from those in force restarts
	// the session's ICE agent once webrtcbin has taken it, and the local candidates are announced
	// again. TakeRemoteIceCredentials keeps the credentials of an offer webrtcbin took and tells
	// whether they differ from those before.
	bool TakeRemoteIceCredentials(const std::string &offer);
	// Restarts the session's ICE for the offer TakeRemoteIceCredentials has just put in force.
	void RestartIce();
	// Restarts the agent's checks (or, without restart_agent, only takes the remote credentials),
	// keeping ours and taking the offer's: with restart_agent on webrtcbin's thread, through
	// RestartIceAgent, else on "norvane_sig". ice_mutex_ is held.
	void RestartIceChecks(const std::string &offer, bool restart_agent);
	// Queues the agent's restart on webrtcbin's thread, behind its tasks. It runs with the remote
	// credentials in force then, and does nothing if an offer's restart came after offer_restart
	// was read. done (may be null) completes once it has run, or when a closing webrtcbin drops it.
	void RestartIceAgent(uint64_t offer_restart, bool after_silence, std::shared_ptr<Completion> done);
	void AnnounceLocalCandidates();
	// A session over which nothing arrives any more is reported disconnected until something
	// does again (peer_ice.cpp; "norvane_sig" only).
	void WatchReceiving();
	void ReportState(int32_t ice_state);
	void OnTrackOnSignaling(bool video);
	void OnMessageOnSignaling(const std::string &bytes, bool binary);
	void CollectStats();
	void FinishStats(GstPromise *promise);
	StatsReport BuildStatsReport(const GstStructure *reply);
	// Switches retransmission on for a video SSRC; the one the video branch sees is the stream.
	void MarkVideoSsrc(uint32_t ssrc, bool seen_on_video_branch);
	void LinkVideoBranch(GstPad *pad);
	void LinkAudioBranch(GstPad *pad);
	void LinkDiscardBranch(GstPad *pad);
	// Whether the branch's access unit goes to the decoder: the newest branch that still sends
	// does. *generation: counts the changes of the branch decoded.
	bool DecodesVideoOf(VideoBranch &branch, uint64_t *generation);
	bool AddBranch(GstPad *pad, const std::vector<GstElement *> &chain);

	relmux_runtime_t *runtime_;
	relmux_peer_config_t config_;
	IceServerUrls ice_urls_;

	std::atomic<int32_t> manual_rotation_{0};
	std::atomic<int32_t> jitter_preset_{3};
	std::atomic<bool> destroyed_{false};

	GstElement *pipeline_ = nullptr; // owned; set in Start, released by the destructor
	GstElement *webrtc_ = nullptr;   // borrowed from pipeline_
	GstElement *rtpbin_ = nullptr;   // owned reference
	GSource *bus_watch_ = nullptr;   // attached to "norvane_net"
	std::vector<gulong> webrtc_handlers_;
	gulong rtpbin_handler_ = 0;

	std::mutex channel_mutex_; // guards data_channel_ and channel_handlers_
	GstWebRTCDataChannel *data_channel_ = nullptr;
	std::vector<gulong> channel_handlers_;
	// Control messages handed to the signaling thread and not yet handled there (bounded).
	std::atomic<int> ctrl_pending_{0};
	std::atomic<size_t> ctrl_pending_bytes_{0};
	std::atomic<bool> ctrl_dropping_{false}; // a burst of drops is under way; logged once

	std::mutex pending_mutex_; // guards pending_ and pipeline_failed_
	std::vector<std::shared_ptr<Completion>> pending_;
	bool pipeline_failed_ = false;

	std::mutex media_mutex_; // guards the negotiated media below
	std::vector<std::string> mids_;
	bool remote_set_ = false;
	std::set<uint32_t> video_ssrcs_;
	std::map<uint32_t, uint32_t> rtx_ssrcs_; // video SSRC -> retransmission SSRC
	std::atomic<int> cvo_extension_id_{0};
	IceCredentials local_ice_; // of the answer in force; empty before the first
	std::atomic<uint32_t> video_ssrc_{0};
	std::map<uint32_t, std::shared_ptr<JitterBufferWatch>> jitterbuffers_;

	// Video branches, one per video output of webrtcbin, oldest first; only the selected one's
	// units are decoded.
	std::mutex video_select_mutex_; // guards the three below and each branch's last_unit_us
	std::vector<std::shared_ptr<VideoBranch>> video_branches_;
	std::shared_ptr<VideoBranch> selected_video_;
	uint64_t video_generation_ = 0;
	std::mutex video_sink_mutex_; // guards video_sink_
	std::shared_ptr<VideoAccessUnitSink> video_sink_;
	std::atomic<int32_t> stream_width_{0};
	std::atomic<int32_t> stream_height_{0};
	std::atomic<uint64_t> access_units_{0};

	// Audio: the track the device pulls and the sink it hands blocks to.
	std::shared_ptr<PeerAudioTrack> audio_track_;
	std::vector<std::shared_ptr<PeerAudioTrack>> retired_audio_tracks_;
	PeerAudioForwarder audio_forwarder_;
	// The track given to the audio device, which may be older than audio_track_ while a newer
	// track waits to be handled on "norvane_sig"; touched there only.
	std::shared_ptr<PeerAudioTrack> device_track_;

	// Decoding and delivery to the caller's callbacks; made in Start.
	std::unique_ptr<PeerMedia> media_;

	// Guards the credentials and restart counts below; held across the agent calls that change
	// its credentials, so that a queued restart's check of offer_restarts_ and its restart are one
	// step against an offer's.
	std::mutex ice_mutex_;
	std::string remote_ice_ufrag_, remote_ice_pwd_; // of the offer in force
	std::string remote_ice_offer_;                  // the offer in force
	uint64_t offer_restarts_ = 0;                   // offers whose credentials restarted the session
	bool silence_restart_ran_ = false;              // the silence's restart ran after the last of them
	std::atomic<bool> restarted_{false};            // the agent has been restarted once
	std::atomic<int64_t> last_receive_us_{0};       // when a datagram last came in for the session
	// "norvane_sig" only: the state webrtcbin reports, and whether silence overrides it.
	int32_t transport_state_ = 0;
	bool silent_ = false;
	// The checks were restarted when the session went silent: the states that restart brings
	// ("new", "checking") do not end the disconnected report.
	bool released_ = false;
	bool receive_watch_started_ = false;

	// Telemetry.
	std::mutex telemetry_mutex_; // guards telemetry_
	TelemetryState telemetry_;
	std::atomic<int64_t> last_stats_request_ms_{0};
	std::shared_ptr<RoundTripMeter> round_trip_ = std::make_shared<RoundTripMeter>();
	std::atomic<int> adaptive_latency_ms_{kAdaptiveLatencyMs}; // what the adaptive preset asks for
	std::mutex latency_mutex_; // guards latency_ms_ and orders the jitter buffers' latency changes
	int latency_ms_ = 0;       // what every jitter buffer has
	uint64_t last_units_ = 0;                                  // "norvane_net" only: frame rate between reports
	int64_t last_units_ms_ = 0;
	double last_delay_ms_total_ = 0; // "norvane_net" only: frame delay between reports
	uint64_t last_delivered_ = 0;
};

} // namespace relmux

struct relmux_peer {
	std::shared_ptr<relmux::Peer> impl;
};

namespace relmux {

// Creates and starts a peer; *out is set on success only.
int32_t CreatePeer(relmux_runtime_t *runtime, const relmux_peer_config_t &config, relmux_peer_t **out);

} // namespace relmux
