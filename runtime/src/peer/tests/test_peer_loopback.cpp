// The receive-only peer against a webrtcbin sender in the same process, over loopback.
#include "peer_test_support.hpp"
#include "runtime.hpp"
#include "peer/dtls_certificate.hpp"
#include "peer/sdp_offer.hpp"
#include "peer/stun_probe.hpp"
#include "webrtc_sender.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

using namespace peertest;

namespace {

// The SDP form of a PEM certificate's SHA-256 fingerprint.
std::string CertificateFingerprint(const std::string &pem)
{
	BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
	X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned int len = 0;
	std::string text;
	if (cert && X509_digest(cert, EVP_sha256(), digest, &len) == 1) {
		for (unsigned int i = 0; i < len; ++i) {
			char hex[4];
			std::snprintf(hex, sizeof(hex), i ? ":%02X" : "%02X", digest[i]);
			text += hex;
		}
	}
	X509_free(cert);
	BIO_free(bio);
	return text.empty() ? "(no certificate)" : text;
}

// A STUN server on loopback that maps every requester to 203.0.113.10 (a documentation address:
// a mapping libnice keeps apart from its host candidate, never sent to). Answers old-style and
// current binding requests alike by echoing their transaction.
class StunResponder {
public:
	static constexpr const char *kMappedAddress = "203.0.113.10";
	StunResponder()
	{
		fd_ = socket(AF_INET, SOCK_DGRAM, 0);
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
		socklen_t len = sizeof(a);
		getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
		port_ = ntohs(a.sin_port);
		thread_ = std::thread([this] { Run(); });
	}
	~StunResponder()
	{
		stop_ = true;
		thread_.join();
		close(fd_);
	}
	int Port() const { return port_; }
	int Requests() const { return requests_; }
	// A port nothing listens on: a server that is down.
	static int SilentPort()
	{
		const int fd = socket(AF_INET, SOCK_DGRAM, 0);
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
		socklen_t len = sizeof(a);
		getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
		close(fd);
		return ntohs(a.sin_port);
	}

private:
	void Run()
	{
		while (!stop_) {
			pollfd p = {fd_, POLLIN, 0};
			if (poll(&p, 1, 20) <= 0)
				continue;
			uint8_t in[548];
			sockaddr_in from = {};
			socklen_t len = sizeof(from);
			const ssize_t n = recvfrom(fd_, in, sizeof(in), 0, reinterpret_cast<sockaddr *>(&from), &len);
			if (n < 20 || in[0] != 0x00 || in[1] != 0x01)
				continue;
			requests_++;
			uint8_t out[32] = {0x01, 0x01, 0x00, 12};
			std::memcpy(out + 4, in + 4, 16);
			// MAPPED-ADDRESS, IPv4, the requester's port.
			const uint8_t attribute[] = {0x00, 0x01, 0x00, 8, 0x00, 0x01};
			std::memcpy(out + 20, attribute, sizeof(attribute));
			std::memcpy(out + 26, &from.sin_port, 2);
			inet_pton(AF_INET, kMappedAddress, out + 28);
			sendto(fd_, out, sizeof(out), 0, reinterpret_cast<sockaddr *>(&from), len);
		}
	}

	int fd_ = -1;
	int port_ = 0;
	std::atomic<int> requests_{0};
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

class PeerLoopback : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(relmux_runtime_create(&LogLines::Callback, &log_, &rt_), RELMUX_OK);
		log_.Clear();
	}
	void TearDown() override { relmux_runtime_destroy(rt_); }

	// Offer from the sender, answer from the peer, candidates both ways.
	std::string Negotiate(WebRtcSender &sender, relmux_peer_t *peer, PeerEvents &events, CandidateRelay &relay,
			      std::string *offer_text = nullptr)
	{
		{
			std::lock_guard<std::mutex> lock(events.mutex);
			events.forward_candidate = [&sender](int mline, const std::string &c, const std::string &) {
				sender.AddCandidate(static_cast<unsigned>(mline), c);
			};
		}
		sender.OnCandidate([&relay](unsigned mline, const std::string &c) { relay.Add(int(mline), c); });
		const std::string offer = sender.Offer();
		if (offer_text)
			*offer_text = offer;
		if (std::getenv("NORVANE_PRINT_SDP"))
			std::fprintf(stderr, "OFFER\n%s\n", offer.c_str());
		char *answer = nullptr;
		EXPECT_EQ(relmux_peer_set_remote_offer_and_create_answer(peer, offer.c_str(), &answer), RELMUX_OK);
		if (!answer)
			return {};
		std::string text = answer;
		if (std::getenv("NORVANE_PRINT_SDP"))
			std::fprintf(stderr, "ANSWER\n%s\n", answer);
		relmux_free_string(answer);
		EXPECT_TRUE(sender.SetAnswer(text));
		return text;
	}

	relmux_runtime_t *rt_ = nullptr;
	LogLines log_;
};

TEST_F(PeerLoopback, AnswersConnectsAndReceivesMedia)
{
	PeerEvents events;
	relmux_peer_config_t config = events.Config();
	relmux_peer_t *peer = nullptr;
	ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
	auto sink = std::make_shared<CountingVideoSink>();
	peer->impl->SetVideoSink(sink);

	WebRtcSender sender;
	CandidateRelay relay(peer);
	const std::string answer = Negotiate(sender, peer, events, relay);
	EXPECT_NE(answer.find("a=recvonly"), std::string::npos);
	EXPECT_NE(answer.find("H264/90000"), std::string::npos);
	EXPECT_NE(answer.find("OPUS/48000"), std::string::npos);
	EXPECT_EQ(answer.find("VP8"), std::string::npos);
	EXPECT_NE(answer.find("nack pli"), std::string::npos) << answer;
	// The DTLS certificate is the process's ECDSA one, and the handshake below runs with it.
	EXPECT_NE(answer.find("a=fingerprint:sha-256 " + CertificateFingerprint(relmux::DtlsCertificatePem())),
		  std::string::npos)
	    << answer;

	ASSERT_TRUE(events.WaitFor([](PeerEvents &e) {
		for (int s : e.states)
			if (s == 2 || s == 3)
				return true;
		return false;
	})) << "ICE never connected";
	{
		std::lock_guard<std::mutex> lock(events.mutex);
		ASSERT_GE(events.states.size(), 2u);
		EXPECT_EQ(events.states[0], 1) << "checking first";
		EXPECT_TRUE(events.states[1] == 2 || events.states[1] == 3) << "then connected";
		EXPECT_EQ(Count(events.local_candidates, "typ host"), int(events.local_candidates.size()));
		for (const auto &mid : events.local_mids)
			EXPECT_EQ(mid, "video0");
	}
	for (int i = 0; i < 500 && sink->keyframes < 2; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_GE(sink->keyframes.load(), 2);
	EXPECT_EQ(sink->annexb.load(), sink->units.load()) << "every unit is an Annex B access unit";
	EXPECT_GT(sink->first_arrival_us.load(), 0);

	// The control channel: a ping is answered exactly, anything else is forwarded.
	ASSERT_TRUE(sender.SendText("{\"type\":\"ctrl_ping\",\"seq\":7,\"t_send_ms\":123}"));
	const std::string pong = sender.WaitMessage();
	EXPECT_EQ(pong.rfind("{\"type\":\"ctrl_pong\",\"seq\":7,\"t_send_ms\":123,\"receiver_jitter_buffer_ms\":", 0),
		  0u)
	    << pong;
	ASSERT_TRUE(sender.SendText("{\"type\":\"hello\"}"));
	ASSERT_TRUE(events.WaitFor([](PeerEvents &e) { return !e.ctrl_messages.empty(); }));
	EXPECT_EQ(events.ctrl_messages[0], "{\"type\":\"hello\"}");
	const char note[] = "from the desktop";
	EXPECT_EQ(relmux_peer_send_ctrl_message(peer, reinterpret_cast<const uint8_t *>(note), sizeof(note) - 1),
		  RELMUX_OK);
	EXPECT_EQ(sender.WaitMessage(), note);
	// A text message ends at a NUL on the way out: one that holds a NUL is refused, not cut.
	const char with_nul[] = "head\0tail";
	EXPECT_EQ(
	    relmux_peer_send_ctrl_message(peer, reinterpret_cast<const uint8_t *>(with_nul), sizeof(with_nul) - 1),
	    RELMUX_ERR_SEND);
	const char next[] = "next";
	EXPECT_EQ(relmux_peer_send_ctrl_message(peer, reinterpret_cast<const uint8_t *>(next), sizeof(next) - 1),
		  RELMUX_OK);
	EXPECT_EQ(sender.WaitMessage(), next) << "nothing of the refused message went out";

	// Audio arrives decoded for the pull device.
	auto &device = rt_->audio_device;
	for (int i = 0; i < 500 && !device->Playing(); ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_TRUE(device->Playing());
	ASSERT_NE(peer->impl->CurrentAudioTrack(), nullptr);
	int16_t block[480 * 2];
	size_t pulled = 0;
	for (int i = 0; i < 200 && pulled < 4800; ++i) {
		pulled += peer->impl->CurrentAudioTrack()->PullInterleaved(block, 480);
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	EXPECT_GE(pulled, 4800u);

	// Statistics are asked for at most every 500 ms and read one request late.
	relmux_telemetry_t telemetry = {};
	// A check that beats the sender's trickled candidate makes the remote end peer-reflexive for
	// a while; the path type follows once the candidate itself arrives.
	for (int i = 0; i < 20 && (telemetry.bitrate_kbps == 0 || telemetry.fps == 0 || telemetry.path_type != 1);
	     ++i) {
		EXPECT_EQ(relmux_peer_get_telemetry(peer, &telemetry), RELMUX_OK);
		std::this_thread::sleep_for(std::chrono::milliseconds(550));
	}
	EXPECT_EQ(telemetry.width, 640u);
	EXPECT_EQ(telemetry.height, 360u);
	EXPECT_EQ(telemetry.path_type, 1) << "host to host";
	EXPECT_GT(telemetry.bitrate_kbps, 0u);
	// Frames per second, not per millisecond; a loaded machine encodes fewer than the 30 sent.
	EXPECT_GT(telemetry.fps, 1.0);
	EXPECT_EQ(telemetry.loss_percent, 0.0);
	EXPECT_GE(telemetry.ice_state, 2);
	EXPECT_STREQ(telemetry.decoder_name, "VAAPI-H264");

	relay.Detach();
	events.destroyed = true;
	relmux_peer_destroy(peer);
	EXPECT_EQ(events.late_callbacks.load(), 0);
	EXPECT_EQ(log_.Errors(), std::vector<std::string>{});
}

} // namespace

namespace {

// The answer takes transport-wide congestion control exactly when the offer has it, and then the
// receiver's feedback reaches the sender's RTP session.
// A phone that floods the control channel while the signaling thread is busy: what waits for
// that thread is bounded, the drop is logged once, and the channel answers pings afterwards.
TEST_F(PeerLoopback, ControlChannelFloodIsBoundedAndTheChannelWorksAfterwards)
{
	PeerEvents events;
	relmux_peer_config_t config = events.Config();
	relmux_peer_t *peer = nullptr;
	ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
	WebRtcSender sender;
	CandidateRelay relay(peer);
	Negotiate(sender, peer, events, relay);
	ASSERT_TRUE(sender.SendText("{\"type\":\"ctrl_ping\",\"seq\":1,\"t_send_ms\":1}"));
	ASSERT_EQ(sender.WaitMessage().rfind("{\"type\":\"ctrl_pong\",\"seq\":1,", 0), 0u) << "channel open";

	auto flood_warnings = [&] {
		std::lock_guard<std::mutex> lock(log_.mutex);
		return std::count_if(log_.lines.begin(), log_.lines.end(), [](const auto &l) {
			return l.second.find("Control channel: the phone sends faster") != std::string::npos;
		});
	};
	constexpr int kFlood = 2000;
	const std::string pad(1000, 'x');
	int seq = 1;
	for (int burst = 0; burst < 2; ++burst) {
		SCOPED_TRACE(burst);
		// The signaling thread is held while the phone sends.
		std::promise<void> holding, release;
		std::shared_future<void> released = release.get_future().share();
		rt_->signaling_thread->Post([&holding, released] {
			holding.set_value();
			released.wait();
		});
		holding.get_future().wait();
		struct Release {
			std::promise<void> &p;
			bool done = false;
			void operator()()
			{
				if (!done)
					p.set_value();
				done = true;
			}
			~Release() { (*this)(); } // a failed assertion must not leave the thread held
		} let_go{release};
		const size_t delivered_before = [&] {
			std::lock_guard<std::mutex> lock(events.mutex);
			return events.ctrl_messages.size();
		}();
		const long warnings_before = flood_warnings();
		for (int i = 0; i < kFlood; ++i)
			ASSERT_TRUE(sender.SendText("{\"type\":\"flood\",\"i\":" + std::to_string(i) + ",\"pad\":\"" +
						    pad + "\"}"));
		for (int i = 0; i < 1000 && flood_warnings() == warnings_before; ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		EXPECT_EQ(flood_warnings(), warnings_before + 1) << "one line per burst";
		let_go();

		// Pings are lossy under a flood, as over a lossy path: the phone pings until answered.
		// The channel is ordered, so once a ping sent after the flood is answered every flood
		// message has been handled or dropped. A pong of an earlier burst's ping, answered late on
		// a slow machine, may still be on its way: it says nothing of this burst.
		const int first_ping = seq + 1;
		const auto pong_seq = [](const std::string &text) {
			const size_t at = text.find("\"seq\":");
			return text.rfind("{\"type\":\"ctrl_pong\"", 0) == 0 && at != std::string::npos
				   ? std::atoi(text.c_str() + at + 6)
				   : -1;
		};
		std::string pong;
		for (int attempt = 0; attempt < 10 && pong.empty(); ++attempt) {
			++seq;
			ASSERT_TRUE(sender.SendText("{\"type\":\"ctrl_ping\",\"seq\":" + std::to_string(seq) +
						    ",\"t_send_ms\":5}"));
			std::string message;
			while (pong.empty() && !(message = sender.WaitMessage(3000)).empty())
				if (pong_seq(message) >= first_ping)
					pong = message;
		}
		EXPECT_EQ(pong.rfind("{\"type\":\"ctrl_pong\",\"seq\":", 0), 0u) << pong;
		std::lock_guard<std::mutex> lock(events.mutex);
		const size_t delivered = events.ctrl_messages.size() - delivered_before;
		std::printf("[ figures ] control-channel flood %d: %d messages of about 1 KiB sent while the signaling "
			    "thread was held, %zu handled\n",
			    burst, kFlood, delivered);
		// The 256 that were waiting when the thread was held, in order; then a gap where the rest
		// of the burst was dropped.
		ASSERT_GE(delivered, 256u);
		EXPECT_LT(delivered, size_t(kFlood));
		auto index = [&](size_t n) {
			const std::string &m = events.ctrl_messages[delivered_before + n];
			return std::atoi(m.c_str() + m.find("\"i\":") + 4);
		};
		for (size_t n = 0; n < 256; ++n)
			EXPECT_EQ(index(n), int(n));
		if (delivered > 256) {
			EXPECT_GT(index(256), 256) << "the first message past the bound was dropped";
		}
	}
	relmux_peer_destroy(peer);
}

TEST_F(PeerLoopback, CongestionFeedbackAsOffered)
{
	for (const bool offered : {true, false}) {
		SCOPED_TRACE(offered ? "offered" : "not offered");
		PeerEvents events;
		relmux_peer_config_t config = events.Config();
		relmux_peer_t *peer = nullptr;
		ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
		auto sink = std::make_shared<CountingVideoSink>();
		peer->impl->SetVideoSink(sink);

		WebRtcSender sender({"norvane-cam-ctrl"}, offered);
		CandidateRelay relay(peer);
		const std::string answer = Negotiate(sender, peer, events, relay);
		// The sequence numbers are counted across the bundle, so the video m-line's extension is
		// the one that matters.
		const std::string video = answer.substr(0, answer.find("m=audio"));
		const std::string extension = std::string(" ") + relmux::kTransportWideCcUri;
		EXPECT_EQ(video.find(extension) != std::string::npos, offered) << answer;
		if (!offered) {
			EXPECT_EQ(answer.find(extension), std::string::npos) << answer;
		}
		EXPECT_NE(video.find("a=rtcp-fb:102 transport-cc"), std::string::npos) << answer;

		// Two seconds of video, then the feedback is counted.
		for (int i = 0; i < 3000 && (sink->units < 60 || (offered && sender.TransportFeedbackCount() < 20));
		     ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		EXPECT_GE(sink->units.load(), 60);
		std::printf("%s: %d access units, %d transport feedback packets at the sender\n",
			    offered ? "offered" : "not offered", sink->units.load(), sender.TransportFeedbackCount());
		if (offered) {
			EXPECT_GE(sender.TransportFeedbackCount(), 20);
		} else {
			EXPECT_EQ(sender.TransportFeedbackCount(), 0);
		}

		relay.Detach();
		events.destroyed = true;
		relmux_peer_destroy(peer);
	}
	EXPECT_EQ(log_.Errors(), std::vector<std::string>{});
}

// A sender whose congestion window is full holds its packets until feedback acknowledges the
// ones in flight, and a large key frame fills it before its last packet goes. Feedback therefore
// keeps coming while no frame ends (here: only the audio of a sender whose video is held flows),
// and often: a report each few audio packets, not one per RTCP interval rationed to the start rate.
TEST_F(PeerLoopback, CongestionFeedbackKeepsComingWhileNoFrameEnds)
{
	PeerEvents events;
	relmux_peer_config_t config = events.Config();
	relmux_peer_t *peer = nullptr;
	ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
	auto sink = std::make_shared<CountingVideoSink>();
	peer->impl->SetVideoSink(sink);

	WebRtcSender sender({"norvane-cam-ctrl"}, true);
	CandidateRelay relay(peer);
	Negotiate(sender, peer, events, relay);
	for (int i = 0; i < 3000 && sink->units < 10; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	ASSERT_GE(sink->units.load(), 10);

	sender.HoldVideo(true);
	std::this_thread::sleep_for(std::chrono::milliseconds(200)); // what was in flight lands
	const int feedback_before = sender.TransportFeedbackCount();
	const int audio_before = sender.AudioPacketsSent();
	const int units_before = sink->units;
	// 150 audio packets: three seconds of 20 ms packets.
	for (int i = 0; i < 3000 && sender.AudioPacketsSent() - audio_before < 150; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	const int audio = sender.AudioPacketsSent() - audio_before;
	const int feedback = sender.TransportFeedbackCount() - feedback_before;
	std::printf("video held: %d audio packets, %d transport feedback packets, %d access units\n", audio,
		    feedback, sink->units.load() - units_before);
	ASSERT_GE(audio, 150);
	EXPECT_LT(sink->units.load() - units_before, 10) << "the video was held (90 frames otherwise)";
	// About one per 50 ms is made (two in five audio packets); one in ten leaves room for a
	// loaded machine.
	EXPECT_GE(feedback, audio / 10);

	relay.Detach();
	events.destroyed = true;
	relmux_peer_destroy(peer);
	EXPECT_EQ(log_.Errors(), std::vector<std::string>{});
}

// Blocks of decoded audio that hold sound, as handed to the delivery side.
struct SoundCounter final : relmux::AudioDataSink {
	std::atomic<int> sounding{0};
	void OnData(const int16_t *interleaved, int, size_t channels, size_t frames) override
	{
		for (size_t i = 0; i < channels * frames; ++i) {
			if (interleaved[i] != 0) {
				sounding++;
				return;
			}
		}
	}
};

// The sender bundles with max-bundle: its audio m-line comes with port 0 and bundle-only. It is
// answered like the video, with Opus and the transport-wide extension, and its sound arrives.
TEST_F(PeerLoopback, BundleOnlyAudioIsAnsweredWithItsPreferences)
{
	SoundCounter sound;
	PeerEvents events;
	relmux_peer_config_t config = events.Config();
	relmux_peer_t *peer = nullptr;
	ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
	peer->impl->SetAudioDataSink(&sound);

	WebRtcSender sender({"norvane-cam-ctrl"}, true);
	CandidateRelay relay(peer);
	std::string offer;
	const std::string answer = Negotiate(sender, peer, events, relay, &offer);
	const std::string offered_audio = offer.substr(offer.find("m=audio"));
	EXPECT_EQ(offered_audio.rfind("m=audio 0 ", 0), 0u) << offer;
	EXPECT_NE(offered_audio.substr(0, offered_audio.find("m=", 2)).find("a=bundle-only"), std::string::npos)
	    << offer;

	const size_t at = answer.find("m=audio");
	EXPECT_NE(at, std::string::npos) << answer;
	const std::string audio = at == std::string::npos ? "" : answer.substr(at, answer.find("m=", at + 2) - at);
	// The channel count follows the offer, which has it only once the sender's encoder is set up.
	EXPECT_NE(audio.find("a=rtpmap:111 OPUS/48000"), std::string::npos) << answer;
	EXPECT_NE(audio.find("a=extmap:3 " + std::string(relmux::kTransportWideCcUri)), std::string::npos)
	    << answer;
	EXPECT_NE(audio.find("a=rtcp-fb:111 transport-cc"), std::string::npos) << answer;
	EXPECT_NE(audio.find("a=recvonly"), std::string::npos) << answer;

	for (int i = 0; i < 3000 && sound.sounding < 20; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_GE(sound.sounding.load(), 20) << "the sender's tone reaches the audio sink";

	relay.Detach();
	events.destroyed = true;
	relmux_peer_destroy(peer);
	EXPECT_EQ(events.late_callbacks.load(), 0);
	EXPECT_EQ(log_.Errors(), std::vector<std::string>{});
}

TEST_F(PeerLoopback, NullArgumentsAreRefused)
{
	PeerEvents events;
	relmux_peer_config_t config = events.Config();
	relmux_peer_t *peer = nullptr;
	ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
	char *answer = reinterpret_cast<char *>(0x1);
	relmux_telemetry_t telemetry;
	const uint8_t byte = 'x';
	const struct {
		const char *call;
		int32_t result;
	} cases[] = {
	    {"create without runtime", relmux_peer_create(nullptr, &config, &peer)},
	    {"create without config", relmux_peer_create(rt_, nullptr, &peer)},
	    {"create without out", relmux_peer_create(rt_, &config, nullptr)},
	    {"answer without peer", relmux_peer_set_remote_offer_and_create_answer(nullptr, "v=0", &answer)},
	    {"answer without offer", relmux_peer_set_remote_offer_and_create_answer(peer, nullptr, &answer)},
	    {"answer without out", relmux_peer_set_remote_offer_and_create_answer(peer, "v=0", nullptr)},
	    {"candidate without peer", relmux_peer_add_ice_candidate(nullptr, "0", 0, "candidate:x")},
	    {"candidate without text", relmux_peer_add_ice_candidate(peer, "0", 0, nullptr)},
	    {"preset without peer", relmux_peer_set_jitter_preset(nullptr, 1)},
	    {"rotation without peer", relmux_peer_set_manual_rotation(nullptr, 90)},
	    {"send without peer", relmux_peer_send_ctrl_message(nullptr, &byte, 1)},
	    {"send without data", relmux_peer_send_ctrl_message(peer, nullptr, 1)},
	    {"send of nothing", relmux_peer_send_ctrl_message(peer, &byte, 0)},
	    {"telemetry without peer", relmux_peer_get_telemetry(nullptr, &telemetry)},
	    {"telemetry without out", relmux_peer_get_telemetry(peer, nullptr)},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.result, RELMUX_ERR_INVALID_ARG) << c.call;
	EXPECT_EQ(answer, reinterpret_cast<char *>(0x1)) << "a NULL peer leaves the out-parameter alone";
	relmux_peer_destroy(nullptr);

	// Before any channel: nothing to send on. Candidate texts by mode.
	EXPECT_EQ(relmux_peer_send_ctrl_message(peer, &byte, 1), RELMUX_ERR_CHANNEL_NOT_OPEN);
	EXPECT_EQ(relmux_peer_add_ice_candidate(peer, nullptr, 0, "abc"), RELMUX_ERR_CANDIDATE);
	EXPECT_EQ(relmux_peer_set_jitter_preset(peer, 1), RELMUX_OK);
	EXPECT_EQ(peer->impl->JitterPreset(), 1);
	EXPECT_EQ(relmux_peer_set_manual_rotation(peer, -90), RELMUX_OK);
	EXPECT_EQ(peer->impl->ManualRotation(), 270);
	relmux_peer_destroy(peer);

	config = events.Config(1);
	config.manual_rotation = 405;
	ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
	EXPECT_EQ(peer->impl->ManualRotation(), 90);
	EXPECT_EQ(relmux_peer_add_ice_candidate(peer, nullptr, 0, "abc"), RELMUX_OK) << "dropped by the LAN filter";
	EXPECT_EQ(
	    relmux_peer_add_ice_candidate(
		peer, nullptr, 0, "candidate:2 1 UDP 1677729535 203.0.113.7 50000 typ srflx raddr 0.0.0.0 rport 0"),
	    RELMUX_OK);
	relmux_peer_destroy(peer);
	EXPECT_EQ(log_.Errors(), std::vector<std::string>{});
}

TEST_F(PeerLoopback, OtherChannelsAreIgnored)
{
	PeerEvents events;
	relmux_peer_config_t config = events.Config();
	relmux_peer_t *peer = nullptr;
	ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
	WebRtcSender sender({"chat"});
	CandidateRelay relay(peer);
	Negotiate(sender, peer, events, relay);
	ASSERT_TRUE(sender.SendText("{\"type\":\"ctrl_ping\",\"seq\":1,\"t_send_ms\":2}"));
	EXPECT_EQ(sender.WaitMessage(1000), "") << "no pong on another channel";
	EXPECT_TRUE(events.ctrl_messages.empty());
	const uint8_t byte = 'x';
	EXPECT_EQ(relmux_peer_send_ctrl_message(peer, &byte, 1), RELMUX_ERR_CHANNEL_NOT_OPEN);
	relay.Detach();
	relmux_peer_destroy(peer);
}

TEST_F(PeerLoopback, DestroyFromAnotherThreadWhileStreaming)
{
	for (int i = 0; i < 5; ++i) {
		PeerEvents events;
		relmux_peer_config_t config = events.Config();
		relmux_peer_t *peer = nullptr;
		ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
		auto sink = std::make_shared<CountingVideoSink>();
		sink->destroyed = &events.destroyed;
		peer->impl->SetVideoSink(sink);
		WebRtcSender sender;
		CandidateRelay relay(peer);
		Negotiate(sender, peer, events, relay);
		for (int n = 0; n < 500 && sink->units < 5; ++n)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		ASSERT_GE(sink->units.load(), 5);
		relay.Detach();
		std::thread([&] {
			relmux_peer_destroy(peer);
			events.destroyed = true;
		}).join();
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		EXPECT_EQ(sink->late.load(), 0);
		EXPECT_EQ(events.late_callbacks.load(), 0);
	}
}

} // namespace

namespace {

// Offers that are SDP and carry acceptable H.264 but that webrtcbin cannot apply must fail the
// call, never leave it waiting.
TEST_F(PeerLoopback, OffersWebrtcbinRefusesDoNotHang)
{
	WebRtcSender sender;
	const std::string offer = sender.Offer();
	auto without = [&](const std::string &prefix) {
		std::string out;
		for (const std::string &line : relmux::SdpLines(offer)) {
			if (line.rfind(prefix, 0) != 0)
				out += line + "\r\n";
		}
		return out;
	};
	const std::pair<const char *, std::string> cases[] = {
	    {"no fingerprint", without("a=fingerprint")},
	    {"no ICE credentials", without("a=ice-")},
	    {"no setup role", without("a=setup")},
	};
	for (const auto &[name, text] : cases) {
		SCOPED_TRACE(name);
		PeerEvents events;
		relmux_peer_config_t config = events.Config();
		relmux_peer_t *peer = nullptr;
		ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
		char *answer = nullptr;
		const int32_t result = relmux_peer_set_remote_offer_and_create_answer(peer, text.c_str(), &answer);
		EXPECT_EQ(result, RELMUX_ERR_SDP);
		EXPECT_EQ(answer, nullptr);
		relmux_peer_destroy(peer);
	}
}

} // namespace

namespace {

// A later offer on the same peer renegotiates; media keeps flowing. The jitter buffer's wait for a
// missing packet is never shortened by a preset (the playout hold keeps the preset's delay): it
// stays within the adaptive wait's range, and at least the preset's delay.
TEST_F(PeerLoopback, LaterOfferRenegotiatesAndPresetsApply)
{
	PeerEvents events;
	relmux_peer_config_t config = events.Config();
	config.jitter_preset = 2;
	relmux_peer_t *peer = nullptr;
	ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
	EXPECT_EQ(peer->impl->LatencyMs(), relmux::kAdaptiveLatencyMs);
	auto sink = std::make_shared<CountingVideoSink>();
	peer->impl->SetVideoSink(sink);
	WebRtcSender sender;
	CandidateRelay relay(peer);
	Negotiate(sender, peer, events, relay);
	for (int n = 0; n < 500 && sink->units < 10; ++n)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	ASSERT_GE(sink->units.load(), 10);

	const std::string offer = sender.Offer();
	char *answer = nullptr;
	ASSERT_EQ(relmux_peer_set_remote_offer_and_create_answer(peer, offer.c_str(), &answer), RELMUX_OK);
	EXPECT_TRUE(sender.SetAnswer(answer));
	relmux_free_string(answer);
	const int before = sink->units;
	for (int n = 0; n < 500 && sink->units < before + 10; ++n)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_GE(sink->units.load(), before + 10) << "media flows after renegotiation";

	const std::pair<int, int> presets[] = {{0, 15}, {1, 35}, {2, 60}, {3, relmux::kAdaptiveLatencyMs}};
	for (auto [preset, ms] : presets) {
		EXPECT_EQ(relmux_peer_set_jitter_preset(peer, preset), RELMUX_OK);
		EXPECT_GE(peer->impl->LatencyMs(), std::max(ms, relmux::kAdaptiveLatencyMs)) << preset;
		EXPECT_LE(peer->impl->LatencyMs(), relmux::kAdaptiveLatencyMaxMs) << preset;
	}
	relay.Detach();
	relmux_peer_destroy(peer);
	EXPECT_EQ(log_.Errors(), std::vector<std::string>{});
}

// The adaptive latency changes while the phone's streams start. rtpbin makes each stream's jitter
// buffer with its session's lock held; a latency change through rtpbin takes its bin lock and then
// that session's lock. The peer's handler of a new jitter buffer must therefore call nothing of
// rtpbin, and its latency changes must not go through rtpbin: either way the receive thread of
// the session could deadlock, and no media would come at all.
TEST_F(PeerLoopback, LatencyChangesWhileStreamsStartLeaveMediaFlowing)
{
	PeerEvents events;
	relmux_peer_config_t config = events.Config();
	relmux_peer_t *peer = nullptr;
	ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
	auto sink = std::make_shared<CountingVideoSink>();
	peer->impl->SetVideoSink(sink);
	std::atomic<bool> stop{false};
	// Jitter of 0 and of 100 ms: 100 and 400 ms of latency, in turn.
	std::thread churn([&] {
		for (int i = 0; !stop; ++i) {
			peer->impl->AdaptLatency(i % 2 ? 0.1 : 0.0, 0.0);
			std::this_thread::sleep_for(std::chrono::microseconds(500));
		}
	});
	WebRtcSender sender;
	CandidateRelay relay(peer);
	Negotiate(sender, peer, events, relay);
	for (int n = 0; n < 500 && sink->units < 10; ++n)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	stop = true;
	churn.join();
	EXPECT_GE(sink->units.load(), 10) << "media flows while the latency changes";

	// 50 ms of jitter: 220 ms, which the jitter buffers hold, and media goes on.
	peer->impl->AdaptLatency(0.05, 0.0);
	rt_->worker_thread->Invoke([] {});
	EXPECT_EQ(peer->impl->LatencyMs(), 220);
	const int before = sink->units;
	for (int n = 0; n < 500 && sink->units < before + 10; ++n)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_GE(sink->units.load(), before + 10);
	relay.Detach();
	relmux_peer_destroy(peer);
	EXPECT_EQ(log_.Errors(), std::vector<std::string>{});
}

} // namespace

namespace {

// A UDP socket on loopback that counts the STUN binding requests (ICE connectivity checks) it gets
// and keeps the USERNAME of each ("<remote ufrag>:<local ufrag>" as the checking agent has them).
class CheckCounter {
public:
	CheckCounter()
	{
		fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_in addr = {};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(addr);
		if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
		    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
			port_ = ntohs(addr.sin_port);
	}
	~CheckCounter()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	uint16_t Port() const { return port_; }
	// Counts what arrives until `want` checks came or the time ran out; returns the count.
	int WaitChecks(int want, int timeout_ms)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
		while (checks_ < want) {
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
					      deadline - std::chrono::steady_clock::now())
					      .count();
			pollfd p = {fd_, POLLIN, 0};
			if (poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) <= 0)
				break;
			uint8_t buf[1500];
			const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
			const uint8_t cookie[] = {0x21, 0x12, 0xa4, 0x42};
			if (n >= 20 && buf[0] == 0x00 && buf[1] == 0x01 && memcmp(buf + 4, cookie, 4) == 0) {
				++checks_;
				usernames_.push_back(Username(buf, static_cast<size_t>(n)));
			}
		}
		return checks_;
	}
	const std::vector<std::string> &Usernames() const { return usernames_; }

private:
	static std::string Username(const uint8_t *buf, size_t n)
	{
		for (size_t at = 20; at + 4 <= n;) {
			const unsigned type = buf[at] << 8 | buf[at + 1];
			const size_t len = buf[at + 2] << 8 | buf[at + 3];
			if (at + 4 + len > n)
				break;
			if (type == 0x0006)
				return std::string(reinterpret_cast<const char *>(buf + at + 4), len);
			at += 4 + (len + 3) / 4 * 4;
		}
		return {};
	}

	int fd_ = -1;
	uint16_t port_ = 0;
	int checks_ = 0;
	std::vector<std::string> usernames_;
};

// The remote candidates the runtime holds are the ones ICE checks: a host and a server-reflexive
// candidate on two loopback sockets, and nothing else from the sender. In LAN mode only the host
// candidate may ever be checked; in mode 0 both are (which shows the check would see it).
// libnice asks one STUN server; of a list, the peer gives it one that answers, so a first server
// that is down still leaves server-reflexive candidates. One server is handed on unprobed.
TEST_F(PeerLoopback, ServerReflexiveCandidatesFromTheFirstStunServerThatAnswers)
{
	StunResponder live;
	const std::string silent = "stun:127.0.0.1:" + std::to_string(StunResponder::SilentPort());
	const std::string answering = "stun:127.0.0.1:" + std::to_string(live.Port());
	struct Case {
		const char *name;
		std::vector<std::string> urls;
	};
	const Case cases[] = {
	    {"first down, second answers", {silent, answering}},
	    {"first answers, second down", {answering, silent}},
	    {"the only one answers", {answering}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<relmux_ice_server_t> servers;
		for (const std::string &url : c.urls)
			servers.push_back({url.c_str(), nullptr, nullptr});
		PeerEvents events;
		relmux_peer_config_t config = events.Config();
		config.ice_servers = servers.data();
		config.ice_server_count = servers.size();
		relmux_peer_t *peer = nullptr;
		const auto t0 = std::chrono::steady_clock::now();
		ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
		const auto created = std::chrono::steady_clock::now() - t0;
		WebRtcSender sender;
		const std::string offer = sender.Offer();
		char *answer = nullptr;
		ASSERT_EQ(relmux_peer_set_remote_offer_and_create_answer(peer, offer.c_str(), &answer), RELMUX_OK);
		relmux_free_string(answer);
		const bool srflx = events.WaitFor(
		    [](PeerEvents &e) { return Count(e.local_candidates, "typ srflx") > 0; }, 10000);
		std::printf("%s: creation took %.1f ms\n", c.name,
			    std::chrono::duration<double, std::milli>(created).count());
		EXPECT_TRUE(srflx) << "no server-reflexive candidate";
		{
			std::lock_guard<std::mutex> lock(events.mutex);
			for (const auto &candidate : events.local_candidates) {
				if (candidate.find("typ srflx") != std::string::npos) {
					EXPECT_NE(candidate.find(StunResponder::kMappedAddress), std::string::npos) << candidate;
				}
			}
		}
		relmux_peer_destroy(peer);
	}
	EXPECT_EQ(log_.Errors(), std::vector<std::string>{});
}

// The probe itself: the first server to answer wins; none within the bound gives none.
TEST_F(PeerLoopback, StunProbeFindsTheServerThatAnswers)
{
	StunResponder live;
	const uint16_t live_port = static_cast<uint16_t>(live.Port());
	const uint16_t silent_port = static_cast<uint16_t>(StunResponder::SilentPort());
	using relmux::FirstAnsweringStunServer;
	const std::vector<relmux::StunServer> servers = {
	    {"127.0.0.1", silent_port}, {"no-such-host.invalid", 3478}, {"localhost", live_port}};
	EXPECT_EQ(FirstAnsweringStunServer(servers, std::chrono::milliseconds(2000)), std::optional<size_t>(2));
	const auto t0 = std::chrono::steady_clock::now();
	EXPECT_FALSE(FirstAnsweringStunServer({{"127.0.0.1", silent_port}}, std::chrono::milliseconds(300)));
	const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
	std::printf("no answer: gave up after %.0f ms\n", waited);
	EXPECT_GE(waited, 300.0);
	EXPECT_GE(live.Requests(), 1);
}

TEST_F(PeerLoopback, LanModeNeverChecksAServerReflexiveCandidate)
{
	const struct {
		int32_t mode;
		bool srflx_checked;
	} cases[] = {{0, true}, {1, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE("mode " + std::to_string(c.mode));
		PeerEvents events;
		relmux_peer_config_t config = events.Config(c.mode);
		relmux_peer_t *peer = nullptr;
		ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
		WebRtcSender sender;
		const std::string offer = sender.Offer();
		char *answer = nullptr;
		ASSERT_EQ(relmux_peer_set_remote_offer_and_create_answer(peer, offer.c_str(), &answer), RELMUX_OK);
		relmux_free_string(answer);

		CheckCounter host, srflx;
		ASSERT_NE(host.Port(), 0);
		ASSERT_NE(srflx.Port(), 0);
		const std::string host_text =
		    "candidate:1 1 UDP 2130706431 127.0.0.1 " + std::to_string(host.Port()) + " typ host";
		const std::string srflx_text = "candidate:2 1 UDP 1694498815 127.0.0.1 " +
					       std::to_string(srflx.Port()) + " typ srflx raddr 0.0.0.0 rport 0";
		EXPECT_EQ(relmux_peer_add_ice_candidate(peer, "video0", 0, srflx_text.c_str()), RELMUX_OK);
		EXPECT_EQ(relmux_peer_add_ice_candidate(peer, "video0", 0, host_text.c_str()), RELMUX_OK);
		// Nobody answers, so the host pair is checked again and again; the server-reflexive pair,
		// when held, has its first check before the host pair's retransmissions.
		EXPECT_EQ(host.WaitChecks(3, 30000), 3) << "the host candidate is checked";
		if (c.srflx_checked)
			EXPECT_GE(srflx.WaitChecks(1, 30000), 1) << "a held server-reflexive candidate is checked";
		else
			EXPECT_EQ(srflx.WaitChecks(INT_MAX, 0), 0) << "the server-reflexive candidate was not added";
		relmux_peer_destroy(peer);
	}
	EXPECT_EQ(log_.Errors(), std::vector<std::string>{});
}

// The webrtcbin that relmux_peer_create makes on the creating thread (the runtime's warm-up
// makes one of its own on another thread).
class CreatedWebrtcbin {
public:
	CreatedWebrtcbin()
	{
		signal_ = g_signal_lookup("element-added", GST_TYPE_BIN);
		hook_ = g_signal_add_emission_hook(signal_, 0, OnAdded, this, nullptr);
	}
	~CreatedWebrtcbin()
	{
		StopWatching();
		if (element_)
			gst_object_unref(element_);
	}
	GstElement *Element()
	{
		StopWatching();
		return element_;
	}

private:
	void StopWatching()
	{
		if (hook_)
			g_signal_remove_emission_hook(signal_, hook_);
		hook_ = 0;
	}
	static gboolean OnAdded(GSignalInvocationHint *, guint, const GValue *values, gpointer data)
	{
		auto *self = static_cast<CreatedWebrtcbin *>(data);
		if (g_thread_self() != self->thread_ || self->element_)
			return TRUE;
		auto *element = GST_ELEMENT(g_value_get_object(&values[1]));
		GstElementFactory *factory = gst_element_get_factory(element);
		if (factory && g_str_equal(GST_OBJECT_NAME(factory), "webrtcbin") &&
		    GST_IS_PIPELINE(g_value_get_object(&values[0])))
			self->element_ = GST_ELEMENT(gst_object_ref(element));
		return TRUE;
	}

	GThread *const thread_ = g_thread_self();
	guint signal_ = 0;
	gulong hook_ = 0;
	GstElement *element_ = nullptr;
};

// Holds back the first statistics request that a webrtcbin gets on "norvane_sig" once armed: the
// restart the silence check queues there, which runs as that request's reply. Release hands it
// on to webrtcbin and returns once its reply has run.
class HeldSilenceRestart {
public:
	explicit HeldSilenceRestart(GstElement *webrtc) : webrtc_(webrtc)
	{
		handler_ = g_signal_connect(webrtc, "get-stats", G_CALLBACK(OnGetStats), this);
	}
	~HeldSilenceRestart()
	{
		g_signal_handler_disconnect(webrtc_, handler_);
		if (held_)
			gst_promise_unref(held_);
	}
	void Arm()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		armed_ = true;
	}
	bool WaitHeld(int timeout_ms)
	{
		std::unique_lock<std::mutex> lock(mutex_);
		return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return held_ != nullptr; });
	}
	void Release()
	{
		GstPromise *promise = nullptr;
		{
			std::lock_guard<std::mutex> lock(mutex_);
			std::swap(promise, held_);
		}
		g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
		gst_promise_unref(promise);
		// webrtcbin runs its tasks one at a time: once a later request is answered, the held
		// one's reply has returned.
		GstPromise *after = gst_promise_new();
		g_signal_emit_by_name(webrtc_, "get-stats", nullptr, after);
		gst_promise_wait(after);
		gst_promise_unref(after);
	}

private:
	static void OnGetStats(GstElement *webrtc, GstPad *, GstPromise *promise, gpointer data)
	{
		auto *self = static_cast<HeldSilenceRestart *>(data);
		char name[16] = {};
		pthread_getname_np(pthread_self(), name, sizeof(name));
		std::lock_guard<std::mutex> lock(self->mutex_);
		if (!self->armed_ || std::strcmp(name, "norvane_sig") != 0)
			return;
		self->armed_ = false;
		self->held_ = gst_promise_ref(promise);
		g_signal_stop_emission_by_name(webrtc, "get-stats");
		self->cv_.notify_all();
	}

	GstElement *webrtc_;
	gulong handler_ = 0;
	std::mutex mutex_; // guards the two below
	std::condition_variable cv_;
	bool armed_ = false;
	GstPromise *held_ = nullptr;
};

// The phone falls silent, and the restart the silence check queues is still waiting on
// webrtcbin's thread when the phone's restart offer (new credentials) has been answered. Run
// after it, that restart must leave the offer's credentials in force: our checks of a
// candidate the phone sends next carry its new ufrag, and still our own.
TEST_F(PeerLoopback, ARestartQueuedOnSilenceLeavesANewerOffersCredentials)
{
	PeerEvents events;
	relmux_peer_config_t config = events.Config();
	relmux_peer_t *peer = nullptr;
	CreatedWebrtcbin webrtcbin;
	ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
	ASSERT_NE(webrtcbin.Element(), nullptr);
	HeldSilenceRestart held(webrtcbin.Element());
	auto sink = std::make_shared<CountingVideoSink>();
	peer->impl->SetVideoSink(sink);
	std::string offer, answer;
	{
		WebRtcSender sender;
		CandidateRelay relay(peer);
		answer = Negotiate(sender, peer, events, relay, &offer);
		for (int n = 0; n < 500 && sink->units < 5; ++n)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		ASSERT_GE(sink->units.load(), 5);
		held.Arm();
		relay.Detach();
		std::lock_guard<std::mutex> lock(events.mutex);
		events.forward_candidate = nullptr;
	}
	// The sender is gone without a word, as a phone that moved away.
	ASSERT_TRUE(events.WaitFor([](PeerEvents &e) { return !e.states.empty() && e.states.back() == 5; }, 10000))
	    << "silence never reported";
	ASSERT_TRUE(held.WaitHeld(5000)) << "the silence check queued no restart";

	const std::string restart_offer = relmux::WithIceCredentials(offer, {"moved", "movedmovedmovedmovedmoved"});
	char *restart_answer = nullptr;
	ASSERT_EQ(relmux_peer_set_remote_offer_and_create_answer(peer, restart_offer.c_str(), &restart_answer),
		  RELMUX_OK);
	relmux_free_string(restart_answer);
	held.Release();

	CheckCounter phone;
	ASSERT_NE(phone.Port(), 0);
	const std::string candidate =
	    "candidate:1 1 UDP 2130706431 127.0.0.1 " + std::to_string(phone.Port()) + " typ host";
	EXPECT_EQ(relmux_peer_add_ice_candidate(peer, "", 0, candidate.c_str()), RELMUX_OK);
	ASSERT_GE(phone.WaitChecks(1, 10000), 1) << "the phone's new candidate is never checked";
	const std::string ours = relmux::FirstIceCredentials(answer).ufrag;
	for (const std::string &username : phone.Usernames())
		EXPECT_EQ(username, "moved:" + ours) << "not the credentials of the offer in force";
	relmux_peer_destroy(peer);
	EXPECT_EQ(log_.Errors(), std::vector<std::string>{});
}

// A later offer that webrtcbin refuses leaves the negotiated session in force: remote candidates
// keep mapping by its mids, not by those of the refused offer.
TEST_F(PeerLoopback, RefusedOfferLeavesTheNegotiatedMidsInForce)
{
	PeerEvents events;
	relmux_peer_config_t config = events.Config();
	relmux_peer_t *peer = nullptr;
	ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
	WebRtcSender sender;
	const std::string offer = sender.Offer();
	char *answer = nullptr;
	ASSERT_EQ(relmux_peer_set_remote_offer_and_create_answer(peer, offer.c_str(), &answer), RELMUX_OK);
	relmux_free_string(answer);

	// The same session under other mids and without its fingerprint, which webrtcbin refuses.
	std::string refused;
	for (std::string line : relmux::SdpLines(offer)) {
		if (line.rfind("a=fingerprint", 0) == 0)
			continue;
		for (const auto &[from, to] :
		     {std::pair<std::string, std::string>{"video0", "v9"}, {"audio1", "a9"}, {"application2", "d9"}}) {
			for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at))
				line.replace(at, from.size(), to);
		}
		refused += line + "\r\n";
	}
	ASSERT_EQ(relmux_peer_set_remote_offer_and_create_answer(peer, refused.c_str(), &answer), RELMUX_ERR_SDP);
	EXPECT_EQ(answer, nullptr);

	const std::string candidate = "candidate:1 1 UDP 2130706431 127.0.0.1 9 typ host";
	const struct {
		const char *mid;
		int32_t result;
	} cases[] = {
	    {"video0", RELMUX_OK}, {"audio1", RELMUX_OK}, {"v9", RELMUX_ERR_CANDIDATE}, {"a9", RELMUX_ERR_CANDIDATE}};
	for (const auto &c : cases)
		EXPECT_EQ(relmux_peer_add_ice_candidate(peer, c.mid, 0, candidate.c_str()), c.result) << c.mid;
	relmux_peer_destroy(peer);
}

// A second audio track that reaches the peer just before it is destroyed: the audio device goes on
// pulling after the destroy and must find neither the first track nor the peer's sink. The
// signaling thread is held until destroy has begun, so the new track is seen by the peer but not
// yet handled there. AddressSanitizer reports any touch of the freed peer.
TEST_F(PeerLoopback, DestroyRightAfterANewAudioTrackLeavesTheDeviceNothingOfThePeer)
{
	PeerEvents events;
	relmux_peer_config_t config = events.Config();
	relmux_peer_t *peer = nullptr;
	ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
	WebRtcSender sender;
	CandidateRelay relay(peer);
	Negotiate(sender, peer, events, relay);
	auto &device = rt_->audio_device;
	for (int i = 0; i < 3000 && !device->Playing(); ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	ASSERT_TRUE(device->Playing()) << "the first audio track never reached the device";
	const void *first = peer->impl->CurrentAudioTrack().get();
	ASSERT_NE(first, nullptr);

	ASSERT_TRUE(sender.AddAudioStream());
	const std::string offer = sender.Offer();
	char *answer = nullptr;
	ASSERT_EQ(relmux_peer_set_remote_offer_and_create_answer(peer, offer.c_str(), &answer), RELMUX_OK);
	const std::string answer_text = answer;
	relmux_free_string(answer);

	// Media flows, so no more candidates are needed; a late one relayed from the sender's thread
	// would block it on the signaling thread held below, and with it the stream the test waits for.
	relay.Detach();
	// Hold the signaling thread from before the new stream can flow until destroy has begun.
	auto release = std::make_shared<std::atomic<bool>>(false);
	struct Release {
		std::shared_ptr<std::atomic<bool>> flag;
		~Release() { *flag = true; }
	} release_on_exit{release};
	std::weak_ptr<relmux::Peer> weak = peer->impl;
	rt_->signaling_thread->Post([weak, release] {
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (!*release && std::chrono::steady_clock::now() < deadline) {
			auto held = weak.lock();
			if (!held || held->Destroyed())
				return;
			held.reset();
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	});
	ASSERT_TRUE(sender.SetAnswer(answer_text));
	bool replaced = false;
	for (int i = 0; i < 3000 && !replaced; ++i) {
		replaced = peer->impl->CurrentAudioTrack().get() != first;
		if (!replaced)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	ASSERT_TRUE(replaced) << "the second audio track never arrived";

	relmux_peer_destroy(peer);
	events.destroyed = true;
	const uint64_t pulls = device->PullCount();
	for (int i = 0; i < 3000 && device->PullCount() < pulls + 10; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_GE(device->PullCount(), pulls + 10) << "the device kept pulling after the destroy";
	EXPECT_EQ(events.late_callbacks.load(), 0);
}

} // namespace

namespace {

// Ids of this process's threads whose name starts with prefix.
std::vector<pid_t> ThreadsNamed(const std::string &prefix)
{
	std::vector<pid_t> ids;
	DIR *tasks = opendir("/proc/self/task");
	if (!tasks)
		return ids;
	while (dirent *entry = readdir(tasks)) {
		if (entry->d_name[0] == '.')
			continue;
		std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
		std::string name;
		if (std::getline(comm, name) && name.rfind(prefix, 0) == 0)
			ids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
	}
	closedir(tasks);
	return ids;
}

// GStreamer's SCTP elements finish usrsctp with the last association and ignore a failed finish
// (a socket whose teardown is still pending); the next association then starts the stack again
// under the old timer thread. Sessions that each end with no association of theirs left find one
// stack, started once, with one timer thread, until the runtime goes. NORVANE_SCTP_CYCLES runs
// a longer loop.
TEST_F(PeerLoopback, SctpStackLivesAsLongAsTheRuntime)
{
	const char *cycles_env = std::getenv("NORVANE_SCTP_CYCLES");
	const int cycles = cycles_env ? std::max(1, std::atoi(cycles_env)) : 4;
	std::set<pid_t> timers_seen;
	size_t most_timers = 0, most_sctp_threads = 0;
	const auto sample = [&] {
		const auto timers = ThreadsNamed("SCTP timer");
		timers_seen.insert(timers.begin(), timers.end());
		most_timers = std::max(most_timers, timers.size());
		most_sctp_threads = std::max(most_sctp_threads, ThreadsNamed("SCTP").size());
	};
	for (int i = 0; i < cycles; ++i) {
		SCOPED_TRACE(i);
		PeerEvents events;
		relmux_peer_config_t config = events.Config();
		relmux_peer_t *peer = nullptr;
		ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
		{
			WebRtcSender sender;
			CandidateRelay relay(peer);
			Negotiate(sender, peer, events, relay);
			// A pong: both ends' associations are up.
			ASSERT_TRUE(sender.SendText("{\"type\":\"ctrl_ping\",\"seq\":1,\"t_send_ms\":2}"));
			ASSERT_EQ(sender.WaitMessage().rfind("{\"type\":\"ctrl_pong\"", 0), 0u);
			sample();
			relay.Detach();
			relmux_peer_destroy(peer);
		}
		// The sender is gone too: no session's association is left.
		sample();
	}
	std::printf("%d sessions: %zu SCTP timer threads seen, at most %zu at once, at most %zu SCTP threads\n", cycles,
		    timers_seen.size(), most_timers, most_sctp_threads);
	EXPECT_EQ(timers_seen.size(), 1u) << "usrsctp was finished and started again";
	EXPECT_EQ(most_timers, 1u);

	relmux_runtime_destroy(rt_);
	rt_ = nullptr;
	EXPECT_TRUE(ThreadsNamed("SCTP timer").empty()) << "the stack outlived the runtime";
}

} // namespace
