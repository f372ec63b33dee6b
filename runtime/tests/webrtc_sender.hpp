#pragma once

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// A sending WebRTC peer in the test process: webrtcbin with H.264, Opus and a data channel.
class WebRtcSender {
public:
	using CandidateFn = std::function<void(unsigned mline, const std::string &candidate)>;

	// Marked: 1280x720 at about 1.5 Mbps with every frame's counter painted as a barcode, a white
	// flash every 30th frame and a click in otherwise silent audio at the flash's capture time
	// (frame_marks.hpp).
	enum class Media { kPlain, kMarked };

	// With transport_cc the sender numbers its packets across the transport and offers
	// transport-wide congestion feedback, as a phone's WebRTC stack does.
	explicit WebRtcSender(std::vector<std::string> channel_labels = {"norvane-cam-ctrl"},
			      bool transport_cc = false, Media media = Media::kPlain);
	~WebRtcSender();

	// Candidates the sender gathers; set before Offer.
	void OnCandidate(CandidateFn fn);
	// Waits for every stream's SSRC so the offer lists them all; "" if one never comes.
	std::string Offer();
	// Adds a second Opus stream: a new m-line with its own SSRC at the next Offer.
	bool AddAudioStream();
	// Adds a second H.264 stream of another size (plain media: a checkerboard in place of the
	// ball): a new m-line with its own SSRC at the next Offer.
	bool AddVideoStream(int width, int height);
	// Drops every packet of the added video stream from now on, or lets them pass again.
	void HoldAddedVideo(bool hold) { hold_added_video_ = hold; }
	// Frames of the added video stream sent so far (packets that close a frame).
	int AddedVideoFramesSent() const { return added_video_frames_; }
	bool SetAnswer(const std::string &answer);
	void AddCandidate(unsigned mline, const std::string &candidate);

	// Waits up to timeout_ms for the first channel to open, then sends text on it.
	bool SendText(const std::string &text, int timeout_ms = 10000);
	// Waits up to timeout_ms for a message on any channel; returns it or "".
	std::string WaitMessage(int timeout_ms = 10000);

	std::vector<std::string> Candidates();
	// Transport-wide congestion feedback packets that reached the sender's RTP session since
	// SetAnswer.
	int TransportFeedbackCount() const { return transport_feedback_; }
	// Plain media only: holds back (drops) every video packet from now on, or lets them pass
	// again; counts the audio packets made.
	void HoldVideo(bool hold) { hold_video_ = hold; }
	// Plain media only: stamps every video packet with the video-orientation extension under id
	// kOrientationExtensionId (degrees clockwise, a multiple of 90); -1 stamps nothing.
	void StampRotation(int degrees) { rotation_ = degrees; }
	static constexpr int kOrientationExtensionId = 4;
	int AudioPacketsSent() const { return audio_packets_; }

private:
	bool StreamsCarrySsrc();
	static void OnIce(GstElement *, guint mline, gchar *candidate, gpointer self);
	static void OnMessage(GObject *, gchar *text, gpointer self);
	static void OnFeedback(GObject *, guint type, guint fbtype, guint, guint, GstBuffer *, gpointer self);
	static GstPadProbeReturn MarkVideo(GstPad *, GstPadProbeInfo *info, gpointer self);
	static GstPadProbeReturn MarkAudio(GstPad *, GstPadProbeInfo *info, gpointer self);
	static GstPadProbeReturn PassVideo(GstPad *, GstPadProbeInfo *info, gpointer self);
	static GstPadProbeReturn PassAddedVideo(GstPad *, GstPadProbeInfo *info, gpointer self);
	bool AddStream(const std::string &description, GstPadProbeCallback on_packet);
	static GstPadProbeReturn CountAudio(GstPad *, GstPadProbeInfo *info, gpointer self);

	GstElement *pipeline_ = nullptr;
	GstElement *webrtc_ = nullptr;
	GObject *session_ = nullptr; // the RTP session of the bundle, once answered
	std::atomic<int> transport_feedback_{0};
	std::atomic<bool> hold_video_{false};
	std::atomic<int> rotation_{-1};
	std::atomic<bool> hold_added_video_{false};
	std::atomic<int> added_video_frames_{0};
	std::atomic<int> audio_packets_{0};
	std::vector<GObject *> channels_;
	std::mutex mutex_; // guards the fields below
	std::condition_variable cv_;
	CandidateFn on_candidate_;
	std::vector<std::string> candidates_;
	std::vector<std::string> messages_;

	// Marks, on the sources' streaming threads.
	uint32_t frames_painted_ = 0;
	std::atomic<int64_t> first_frame_pts_{-1};
	int64_t next_click_ns_ = -1; // audio thread only
	int click_pos_ = -1;         // audio thread only
};
