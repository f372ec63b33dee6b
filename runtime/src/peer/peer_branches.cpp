// Receive branches behind webrtcbin's pads: the video branches that hand whole access units to
// decoding (one per video track; the newest track that sends is decoded), the audio branch that
// fills the track the pull device reads, and the jitter buffers whose timing they report.

#include "peer/peer_internal.hpp"
#include "peer/peer_video_branch.hpp"

#include "runtime.hpp"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace relmux {

using namespace peer_detail;

namespace {

// A selected track that sends nothing for this long gives way to an older one that still sends.
constexpr int64_t kQuietTrackUs = 1000000;

// What a video branch's probe and sink reach: the peer and the branch, both weakly. The peer owns
// its branches and a branch holds its depayloader's pad: a strong reference from that pad's probe
// would keep pad, branch and peer alive for good.
struct BranchRelay {
	WeakPeer peer;
	std::weak_ptr<VideoBranch> branch;
};

void FreeBranchRelay(gpointer data)
{
	delete static_cast<BranchRelay *>(data);
}

GstPadProbeReturn OnVideoRtp(GstPad *, GstPadProbeInfo *info, gpointer data)
{
	auto *relay = static_cast<BranchRelay *>(data);
	auto peer = relay->peer.lock();
	auto branch = relay->branch.lock();
	GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
	if (!peer || !branch || !buffer)
		return GST_PAD_PROBE_OK;
	return peer->HandleVideoRtp(*branch, buffer);
}

GstFlowReturn OnVideoSample(GstAppSink *sink, gpointer data)
{
	GstSample *sample = gst_app_sink_pull_sample(sink);
	if (!sample)
		return GST_FLOW_OK;
	auto *relay = static_cast<BranchRelay *>(data);
	auto peer = relay->peer.lock();
	auto branch = relay->branch.lock();
	if (peer && branch)
		peer->HandleAccessUnit(*branch, sample);
	gst_sample_unref(sample);
	return GST_FLOW_OK;
}

GstFlowReturn OnAudioSample(GstAppSink *sink, gpointer data)
{
	GstSample *sample = gst_app_sink_pull_sample(sink);
	if (!sample)
		return GST_FLOW_OK;
	if (auto peer = LockRelay(data))
		peer->HandleAudioSample(sample);
	gst_sample_unref(sample);
	return GST_FLOW_OK;
}

// Every sample of the branch's sink is handed on at once; keeping the last one costs a reference
// and a lock per buffer.
void SetUpAppSink(GstElement *sink, GstFlowReturn (*on_sample)(GstAppSink *, gpointer), gpointer data,
		 GDestroyNotify free_data = FreeRelayNotify)
{
	g_object_set(sink, "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE, nullptr);
	GstAppSinkCallbacks callbacks = {};
	callbacks.new_sample = on_sample;
	gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, data, free_data);
}

// The jitter buffer's probes reach its watch weakly: the watch holds the element, whose pads hold
// the probes.
using WatchRelay = std::weak_ptr<JitterBufferWatch>;

void FreeWatch(gpointer data)
{
	delete static_cast<WatchRelay *>(data);
}

bool ReadSeq(GstBuffer *buffer, uint16_t *seq)
{
	GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
	if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
		return false;
	*seq = gst_rtp_buffer_get_seq(&rtp);
	gst_rtp_buffer_unmap(&rtp);
	return true;
}

GstPadProbeReturn OnJitterBufferIn(GstPad *, GstPadProbeInfo *info, gpointer data)
{
	uint16_t seq;
	GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
	if (!buffer || !ReadSeq(buffer, &seq))
		return GST_PAD_PROBE_OK;
	auto shared = static_cast<WatchRelay *>(data)->lock();
	if (!shared)
		return GST_PAD_PROBE_OK;
	auto &watch = *shared;
	std::lock_guard<std::mutex> lock(watch.mutex);
	auto &slot = watch.arrivals[seq % watch.arrivals.size()];
	if (slot.arrival_us == 0 || slot.seq != seq)
		slot = {seq, MonotonicUs(), false};
	return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OnJitterBufferOut(GstPad *, GstPadProbeInfo *info, gpointer data)
{
	uint16_t seq;
	GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
	if (!buffer || !ReadSeq(buffer, &seq))
		return GST_PAD_PROBE_OK;
	auto shared = static_cast<WatchRelay *>(data)->lock();
	if (!shared)
		return GST_PAD_PROBE_OK;
	auto &watch = *shared;
	std::lock_guard<std::mutex> lock(watch.mutex);
	auto &slot = watch.arrivals[seq % watch.arrivals.size()];
	if (slot.arrival_us != 0 && slot.seq == seq && !slot.emitted) {
		watch.delay_seconds += static_cast<double>(MonotonicUs() - slot.arrival_us) / 1e6;
		watch.emitted++;
		slot.emitted = true;
	}
	return GST_PAD_PROBE_OK;
}

} // namespace

void Peer::SetVideoSink(std::shared_ptr<VideoAccessUnitSink> sink)
{
	std::lock_guard<std::mutex> lock(video_sink_mutex_);
	video_sink_ = std::move(sink);
}

std::shared_ptr<PeerAudioTrack> Peer::CurrentAudioTrack()
{
	std::lock_guard<std::mutex> lock(media_mutex_);
	return audio_track_;
}

void Peer::SetVideoSize(int32_t width, int32_t height)
{
	std::lock_guard<std::mutex> lock(telemetry_mutex_);
	telemetry_.telemetry.width = static_cast<uint32_t>(width);
	telemetry_.telemetry.height = static_cast<uint32_t>(height);
}

bool Peer::AddBranch(GstPad *pad, const std::vector<GstElement *> &chain)
{
	for (GstElement *e : chain) {
		if (!e) {
			for (GstElement *other : chain) {
				if (other)
					gst_object_unref(other);
			}
			return false;
		}
	}
	for (GstElement *e : chain)
		gst_bin_add(GST_BIN(pipeline_), e);
	for (size_t i = 0; i + 1 < chain.size(); ++i) {
		if (!gst_element_link(chain[i], chain[i + 1]))
			return false;
	}
	for (auto it = chain.rbegin(); it != chain.rend(); ++it)
		gst_element_sync_state_with_parent(*it);
	GstPad *sink = gst_element_get_static_pad(chain.front(), "sink");
	const bool linked = gst_pad_link(pad, sink) == GST_PAD_LINK_OK;
	gst_object_unref(sink);
	return linked;
}

void Peer::HandlePadAdded(GstPad *pad)
{
	if (destroyed_ || GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
		return;
	GstCaps *caps = gst_pad_get_current_caps(pad);
	if (!caps)
		caps = gst_pad_query_caps(pad, nullptr);
	std::string media, encoding;
	if (caps && gst_caps_get_size(caps) > 0) {
		const GstStructure *s = gst_caps_get_structure(caps, 0);
		if (const char *m = gst_structure_get_string(s, "media"))
			media = m;
		if (const char *e = gst_structure_get_string(s, "encoding-name"))
			encoding = e;
	}
	if (caps)
		gst_caps_unref(caps);
	if (media == "video" && strcasecmp(encoding.c_str(), "H264") == 0)
		LinkVideoBranch(pad);
	else if (media == "audio" && strcasecmp(encoding.c_str(), "OPUS") == 0)
		LinkAudioBranch(pad);
	else
		LinkDiscardBranch(pad);
}

void Peer::LinkVideoBranch(GstPad *pad)
{
	auto self = shared_from_this();
	// Each video output has a branch of its own: a second track must not mix its packets and
	// units into the first one's.
	GstElement *depay = Make("rtph264depay");
	auto branch = NewVideoBranch(depay ? gst_element_get_static_pad(depay, "sink") : nullptr);
	GstElement *sink = Make("appsink");
	// Without the filter after the depayloader, sliced frames split and cost a frame of latency.
	std::vector<GstElement *> chain = {depay, MakeCapsFilter("video/x-h264,alignment=au"), Make("h264parse"),
					   MakeCapsFilter("video/x-h264,stream-format=byte-stream,alignment=au"), sink};
	if (chain[2])
		g_object_set(chain[2], "config-interval", -1, nullptr);
	if (sink)
		SetUpAppSink(sink, OnVideoSample, new BranchRelay{self, branch}, FreeBranchRelay);
	if (branch->depay_sink)
		gst_pad_add_probe(branch->depay_sink, GST_PAD_PROBE_TYPE_BUFFER, OnVideoRtp, new BranchRelay{self, branch},
				  FreeBranchRelay);
	if (!AddBranch(pad, chain))
		return;
	WeakPeer weak = self;
	runtime_->signaling_thread->Post([weak] {
		if (auto p = weak.lock())
			p->OnTrackOnSignaling(true);
	});
}

void Peer::LinkAudioBranch(GstPad *pad)
{
	auto self = shared_from_this();
	auto track = std::make_shared<PeerAudioTrack>(media_ ? media_->Sync() : nullptr);
	GstElement *sink = Make("appsink");
	// The Opus decoder renders any stream as 48 kHz interleaved stereo itself: no converter needed.
	std::vector<GstElement *> chain = {
	    Make("rtpopusdepay"), Make("opusdec"),
	    MakeCapsFilter("audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved"), sink};
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		if (audio_track_)
			retired_audio_tracks_.push_back(audio_track_);
		audio_track_ = track;
	}
	if (sink)
		SetUpAppSink(sink, OnAudioSample, NewRelay(self));
	if (!AddBranch(pad, chain))
		return;
	WeakPeer weak = self;
	runtime_->signaling_thread->Post([weak] {
		if (auto p = weak.lock())
			p->OnTrackOnSignaling(false);
	});
}

void Peer::LinkDiscardBranch(GstPad *pad)
{
	GstElement *sink = Make("fakesink");
	if (sink)
		g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
	AddBranch(pad, {sink});
}

void Peer::OnTrackOnSignaling(bool video)
{
	if (destroyed_ || video)
		return;
	std::shared_ptr<PeerAudioTrack> track;
	std::vector<std::shared_ptr<PeerAudioTrack>> retired;
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		track = audio_track_;
		retired = retired_audio_tracks_;
	}
	auto &device = runtime_->audio_device;
	if (!track || !device)
		return;
	for (auto &old : retired)
		device->RemoveTrack(old.get());
	{
		// Tracks the device no longer pulls are not needed any more.
		std::lock_guard<std::mutex> lock(media_mutex_);
		std::erase_if(retired_audio_tracks_, [&](const auto &t) {
			return std::find(retired.begin(), retired.end(), t) != retired.end();
		});
	}
	device->RemoveTrack(track.get());
	device->AddTrack(track.get(), &audio_forwarder_);
	device_track_ = track;
	device->Init();
	device->InitPlayout();
	device->StartPlayout();
}

void Peer::HandleAudioSample(GstSample *sample)
{
	if (destroyed_)
		return;
	std::shared_ptr<PeerAudioTrack> track;
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		track = audio_track_;
	}
	GstBuffer *buffer = gst_sample_get_buffer(sample);
	GstMapInfo map;
	if (!track || !buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ))
		return;
	track->Push(reinterpret_cast<const int16_t *>(map.data), map.size / (2 * sizeof(int16_t)), MonotonicUs());
	gst_buffer_unmap(buffer, &map);
}

GstPadProbeReturn Peer::HandleVideoRtp(VideoBranch &branch, GstBuffer *buffer)
{
	GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
	if (destroyed_ || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
		return GST_PAD_PROBE_OK;
	const uint16_t seq = gst_rtp_buffer_get_seq(&rtp);
	const uint32_t timestamp = gst_rtp_buffer_get_timestamp(&rtp);
	const uint32_t ssrc = gst_rtp_buffer_get_ssrc(&rtp);
	const bool marker = gst_rtp_buffer_get_marker(&rtp);
	int rotation = -1;
	const int cvo_id = cvo_extension_id_;
	if (cvo_id > 0) {
		gpointer ext = nullptr;
		guint size = 0;
		guint8 appbits = 0;
		const bool found =
		    gst_rtp_buffer_get_extension_onebyte_header(&rtp, static_cast<guint8>(cvo_id), 0, &ext, &size) ||
		    gst_rtp_buffer_get_extension_twobytes_header(&rtp, &appbits, static_cast<guint8>(cvo_id), 0, &ext,
								 &size);
		if (found && size >= 1)
			rotation = (*static_cast<const guint8 *>(ext) & 0x3) * 90;
	}
	gst_rtp_buffer_unmap(&rtp);

	auto &pending = branch.pending_units;
	const bool same_unit = !pending.empty() && pending.back().rtp_timestamp == timestamp;
	if (!branch.have_seq || ssrc != branch.ssrc) {
		branch.ssrc = ssrc;
		branch.new_ssrc = true;
		MarkVideoSsrc(ssrc, false);
		// A new stream starts wherever its first packet is: the unit in progress cannot be whole.
		if (branch.have_seq && !pending.empty() && !branch.last_marker)
			pending.back().incomplete = true;
	} else {
		const int16_t step = static_cast<int16_t>(seq - static_cast<uint16_t>(branch.last_seq));
		if (step <= 0)
			return GST_PAD_PROBE_OK;
		if (step > 1) {
			// Packets are missing: the unit they fall in is not whole. Inside a unit, that unit;
			// between two, the earlier one unless its last packet closed it, and the new one,
			// whose first packets may be the missing ones (and whose references may be).
			branch.gap = true;
			if (!pending.empty() && (same_unit || !branch.last_marker))
				pending.back().incomplete = true;
			branch.gap_incomplete = !same_unit;
		}
	}
	branch.last_seq = seq;
	branch.last_marker = marker;
	branch.have_seq = true;
	if (rotation >= 0)
		branch.current_rotation = rotation;
	if (pending.empty() || pending.back().rtp_timestamp != timestamp) {
		// A frame's delay counts from when its first packet reached the jitter buffer.
		if (!branch.watch || branch.watch_ssrc != ssrc) {
			std::lock_guard<std::mutex> lock(media_mutex_);
			auto it = jitterbuffers_.find(ssrc);
			branch.watch = it != jitterbuffers_.end() ? it->second : nullptr;
			branch.watch_ssrc = ssrc;
		}
		int64_t arrival = branch.watch ? branch.watch->ArrivalOf(seq) : 0;
		if (arrival == 0)
			arrival = MonotonicUs();
		pending.push_back(VideoBranch::PendingUnit{GST_BUFFER_PTS(buffer), timestamp, arrival,
							   branch.current_rotation, branch.gap, branch.gap_incomplete});
		branch.gap = false;
		branch.gap_incomplete = false;
		while (pending.size() > 64)
			pending.pop_front();
	} else {
		pending.back().rotation = branch.current_rotation;
	}
	return GST_PAD_PROBE_OK;
}

std::shared_ptr<VideoBranch> Peer::NewVideoBranch(GstPad *depay_sink)
{
	auto branch = std::make_shared<VideoBranch>();
	branch->depay_sink = depay_sink;
	std::lock_guard<std::mutex> lock(video_select_mutex_);
	video_branches_.push_back(branch);
	return branch;
}

bool Peer::DecodesVideoOf(VideoBranch &branch, uint64_t *generation)
{
	const int64_t now = MonotonicUs();
	std::shared_ptr<VideoBranch> selected;
	bool switched = false;
	{
		std::lock_guard<std::mutex> lock(video_select_mutex_);
		branch.last_unit_us = now;
		// The newest track that sends: a new track takes over with its first unit; when it goes
		// quiet (stopped, or its line made inactive), the newest older one that still sends.
		std::shared_ptr<VideoBranch> newest;
		for (const auto &b : video_branches_) {
			if (b->last_unit_us != 0 && now - b->last_unit_us <= kQuietTrackUs)
				newest = b;
		}
		if (newest && newest != selected_video_) {
			switched = selected_video_ != nullptr;
			selected_video_ = newest;
			++video_generation_;
			// Telemetry follows the stream decoded.
			video_ssrc_ = newest->ssrc.load();
		}
		selected = selected_video_;
		*generation = video_generation_;
	}
	// The new stream's pictures refer to nothing the decoder holds: ask for a key frame at once
	// rather than after its first unit failed. (The first stream starts with one.)
	if (switched)
		RequestKeyframe();
	return selected.get() == &branch;
}

void Peer::RequestKeyframe()
{
	if (destroyed_)
		return;
	GstPad *pad = nullptr;
	{
		std::lock_guard<std::mutex> lock(video_select_mutex_);
		if (selected_video_ && selected_video_->depay_sink)
			pad = GST_PAD(gst_object_ref(selected_video_->depay_sink));
	}
	if (!pad)
		return;
	// Upstream to the RTP session, which sends the sender a picture-loss indication.
	gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
	gst_object_unref(pad);
}

void Peer::HandleAccessUnit(VideoBranch &branch, GstSample *sample)
{
	if (destroyed_)
		return;
	GstBuffer *buffer = gst_sample_get_buffer(sample);
	if (!buffer)
		return;

	EncodedAccessUnit unit;
	auto &pending = branch.pending_units;
	const GstClockTime pts = GST_BUFFER_PTS(buffer);
	while (!pending.empty()) {
		const VideoBranch::PendingUnit &front = pending.front();
		if (front.pts == pts || !GST_CLOCK_TIME_IS_VALID(pts)) {
			unit.rtp_timestamp = front.rtp_timestamp;
			unit.first_packet_arrival_us = front.arrival_us;
			unit.rotation = front.rotation;
			unit.missing_frames = unit.missing_frames || front.missing_frames;
			unit.incomplete = front.incomplete;
			pending.pop_front();
			break;
		}
		if (GST_CLOCK_TIME_IS_VALID(front.pts) && front.pts > pts)
			break;
		// A unit the depayloader dropped: the next one follows a gap.
		unit.missing_frames = true;
		pending.pop_front();
	}

	// Units of the other tracks are dropped here, undecoded.
	uint64_t generation = 0;
	if (!DecodesVideoOf(branch, &generation))
		return;
	// The decoder's timing starts again with another stream (another track, or a new SSRC).
	unit.new_stream = branch.new_ssrc || branch.decoded_generation != generation;
	unit.generation = generation;
	branch.decoded_generation = generation;
	branch.new_ssrc = false;
	if (const uint32_t ssrc = branch.ssrc.load(); video_ssrc_ != ssrc)
		video_ssrc_ = ssrc;

	if (GstCaps *caps = gst_sample_get_caps(sample); caps && gst_caps_get_size(caps) > 0) {
		const GstStructure *s = gst_caps_get_structure(caps, 0);
		int w = 0, h = 0;
		if (gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h)) {
			stream_width_ = w;
			stream_height_ = h;
		}
	}
	access_units_++;
	if (unit.first_packet_arrival_us == 0)
		unit.first_packet_arrival_us = MonotonicUs();
	unit.keyframe = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);

	std::shared_ptr<VideoAccessUnitSink> sink;
	{
		std::lock_guard<std::mutex> lock(video_sink_mutex_);
		sink = video_sink_;
	}
	if (!sink)
		return;
	GstMapInfo map;
	if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
		return;
	unit.data = map.data;
	unit.size = map.size;
	sink->OnAccessUnit(unit);
	gst_buffer_unmap(buffer, &map);
}

void Peer::MarkVideoSsrc(uint32_t ssrc, bool seen_on_video_branch)
{
	std::shared_ptr<JitterBufferWatch> watch;
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		video_ssrcs_.insert(ssrc);
		if (seen_on_video_branch)
			video_ssrc_ = ssrc;
		auto it = jitterbuffers_.find(ssrc);
		if (it != jitterbuffers_.end())
			watch = it->second;
	}
	if (watch)
		g_object_set(watch->element, "do-retransmission", TRUE, nullptr);
}

void Peer::HandleNewJitterBuffer(GstElement *jitterbuffer, guint, guint ssrc)
{
	// Start with a few packets in order instead of waiting out the whole latency first: the
	// sinks do not synchronise, so that wait would only delay the first frame.
	g_object_set(jitterbuffer, "faststart-min-packets", 2u, nullptr);
	auto watch = std::make_shared<JitterBufferWatch>(jitterbuffer);
	bool video;
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		jitterbuffers_[ssrc] = watch;
		video = video_ssrcs_.count(ssrc) > 0;
	}
	// rtpbin holds the session's lock here, and takes its bin lock before a session's lock
	// elsewhere (a latency change through rtpbin): nothing of rtpbin may be called from here.
	UseLatencyIn(jitterbuffer);
	if (video)
		g_object_set(jitterbuffer, "do-retransmission", TRUE, nullptr);
	if (GstPad *in = gst_element_get_static_pad(jitterbuffer, "sink")) {
		gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, OnJitterBufferIn, new WatchRelay(watch), FreeWatch);
		gst_object_unref(in);
	}
	if (GstPad *out = gst_element_get_static_pad(jitterbuffer, "src")) {
		gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, OnJitterBufferOut, new WatchRelay(watch), FreeWatch);
		gst_object_unref(out);
	}
}

} // namespace relmux
