// Renegotiation against a webrtcbin sender over loopback: media lines the peer takes are answered
// as taken, also when a stream sits on another kind's output, and an answer that would turn one
// away is never handed out.
#include "peer_test_support.hpp"
#include "runtime.hpp"
#include "peer/sdp_offer.hpp"
#include "webrtc_sender.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

using namespace peertest;

namespace {

std::string WithoutLines(const std::string &sdp, const std::vector<std::string> &prefixes)
{
	std::string out;
	for (const std::string &line : relmux::SdpLines(sdp)) {
		bool drop = false;
		for (const auto &p : prefixes)
			drop = drop || line.rfind(p, 0) == 0;
		if (!drop && !line.empty())
			out += line + "\r\n";
	}
	return out;
}

// The offer with the video-orientation extension the sender stamps on its video.
std::string WithOrientation(const std::string &sdp)
{
	std::string out;
	bool video = false;
	for (const std::string &line : relmux::SdpLines(sdp)) {
		if (line.empty())
			continue;
		if (line.rfind("m=", 0) == 0)
			video = line.rfind("m=video", 0) == 0;
		out += line + "\r\n";
		if (video && line.rfind("a=mid:", 0) == 0)
			out += "a=extmap:" + std::to_string(WebRtcSender::kOrientationExtensionId) +
			       " urn:3gpp:video-orientation\r\n";
	}
	return out;
}

// The port of each m-line, in order.
std::vector<int> MediaPorts(const std::string &sdp)
{
	std::vector<int> ports;
	for (const std::string &line : relmux::SdpLines(sdp)) {
		if (line.rfind("m=", 0) == 0) {
			const size_t space = line.find(' ');
			ports.push_back(space == std::string::npos ? -1 : std::atoi(line.c_str() + space + 1));
		}
	}
	return ports;
}

bool WaitUntil(const std::function<bool()> &done, int timeout_ms = 30000)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!done()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return true;
}

class PeerAnswerRejects : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(relmux_runtime_create(&LogLines::Callback, &log_, &rt_), RELMUX_OK);
		log_.Clear();
	}
	void TearDown() override { relmux_runtime_destroy(rt_); }

	// Answers an offer; the answer text, or "" with the result code in *result.
	std::string Answer(relmux_peer_t *peer, const std::string &offer, int32_t *result)
	{
		char *answer = nullptr;
		*result = relmux_peer_set_remote_offer_and_create_answer(peer, offer.c_str(), &answer);
		if (std::getenv("NORVANE_PRINT_SDP"))
			std::fprintf(stderr, "OFFER\n%s\nANSWER (%d)\n%s\n", offer.c_str(), *result,
				     answer ? answer : "(none)");
		std::string text = answer ? answer : "";
		relmux_free_string(answer);
		return text;
	}

	// Candidates of each side reach the other as they come.
	static void TrickleBothWays(WebRtcSender &sender, PeerEvents &events, CandidateRelay &relay)
	{
		{
			std::lock_guard<std::mutex> lock(events.mutex);
			events.forward_candidate = [&sender](int mline, const std::string &c, const std::string &) {
				sender.AddCandidate(static_cast<unsigned>(mline), c);
			};
		}
		sender.OnCandidate([&relay](unsigned mline, const std::string &c) { relay.Add(int(mline), c); });
	}

	relmux_runtime_t *rt_ = nullptr;
	LogLines log_;
};

// The first session's offer lists no SSRC, and the sender holds its video back until its audio
// flows: webrtcbin hands the audio stream the video line's output. Renegotiations still answer
// the video line (and a new audio line) as taken, and the media keeps flowing.
TEST_F(PeerAnswerRejects, StreamOnAnotherKindsOutputLeavesLaterOffersAnswerable)
{
	PeerEvents events;
	relmux_peer_config_t config = events.Config();
	relmux_peer_t *peer = nullptr;
	ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
	auto sink = std::make_shared<CountingVideoSink>();
	peer->impl->SetVideoSink(sink);

	WebRtcSender sender;
	sender.HoldVideo(true);
	CandidateRelay relay(peer);
	TrickleBothWays(sender, events, relay);

	const std::string first = WithoutLines(sender.Offer(), {"a=ssrc"});
	ASSERT_FALSE(first.empty());
	int32_t result = 0;
	std::string answer = Answer(peer, first, &result);
	ASSERT_EQ(result, RELMUX_OK);
	EXPECT_EQ(MediaPorts(answer), (std::vector<int>{9, 9, 9})) << answer;
	ASSERT_TRUE(sender.SetAnswer(answer));

	ASSERT_TRUE(WaitUntil([&] { return peer->impl->CurrentAudioTrack() != nullptr; }))
	    << "the audio stream never arrived";
	sender.HoldVideo(false);
	ASSERT_TRUE(WaitUntil([&] { return sink->units >= 10; })) << "video never flowed";

	answer = Answer(peer, sender.Offer(), &result);
	ASSERT_EQ(result, RELMUX_OK);
	EXPECT_EQ(MediaPorts(answer), (std::vector<int>{9, 9, 9})) << answer;
	ASSERT_TRUE(sender.SetAnswer(answer));
	int before = sink->units;
	EXPECT_TRUE(WaitUntil([&] { return sink->units >= before + 10; })) << "video stopped after renegotiation";

	const void *first_track = peer->impl->CurrentAudioTrack().get();
	ASSERT_TRUE(sender.AddAudioStream());
	answer = Answer(peer, sender.Offer(), &result);
	ASSERT_EQ(result, RELMUX_OK);
	EXPECT_EQ(MediaPorts(answer), (std::vector<int>{9, 9, 9, 9})) << answer;
	ASSERT_TRUE(sender.SetAnswer(answer));
	EXPECT_TRUE(WaitUntil([&] { return peer->impl->CurrentAudioTrack().get() != first_track; }))
	    << "the new audio stream never arrived";
	before = sink->units;
	EXPECT_TRUE(WaitUntil([&] { return sink->units >= before + 10; })) << "video stopped after the new audio line";
	EXPECT_TRUE(log_.Errors().empty());

	relay.Detach();
	events.destroyed = true;
	relmux_peer_destroy(peer);
	EXPECT_EQ(events.late_callbacks.load(), 0);
}

// webrtcbin takes an offer whose media lines carry no direction attribute as a remote description,
// but answers every media line of it with port 0. Such an answer is no answer: the call fails with
// an error line naming the lines, and the session in force goes on.
TEST_F(PeerAnswerRejects, AnswerTurningAwayLinesWeTakeIsRefused)
{
	PeerEvents events;
	relmux_peer_config_t config = events.Config();
	relmux_peer_t *peer = nullptr;
	ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
	auto sink = std::make_shared<CountingVideoSink>();
	peer->impl->SetVideoSink(sink);

	WebRtcSender sender;
	CandidateRelay relay(peer);
	TrickleBothWays(sender, events, relay);
	int32_t result = 0;
	const std::string answer = Answer(peer, sender.Offer(), &result);
	ASSERT_EQ(result, RELMUX_OK);
	ASSERT_TRUE(sender.SetAnswer(answer));
	ASSERT_TRUE(WaitUntil([&] { return sink->units >= 10; })) << "video never flowed";

	const std::string undirected = WithoutLines(sender.Offer(), {"a=sendrecv", "a=sendonly"});
	ASSERT_FALSE(undirected.empty());
	EXPECT_TRUE(Answer(peer, undirected, &result).empty());
	EXPECT_EQ(result, RELMUX_ERR_SDP);
	const auto errors = log_.Errors();
	ASSERT_EQ(errors.size(), 1u);
	EXPECT_NE(errors[0].find("0 (mid video0), 1 (mid audio1)"), std::string::npos) << errors[0];
	const int before = sink->units;
	EXPECT_TRUE(WaitUntil([&] { return sink->units >= before + 10; })) << "video stopped after the refusal";

	relay.Detach();
	events.destroyed = true;
	relmux_peer_destroy(peer);
	EXPECT_EQ(events.late_callbacks.load(), 0);
}

// A refused offer changes nothing: the stream keeps its rotation (the refused offer has no
// orientation extension), and the phone's next ordinary offer is answered with the credentials in
// force, so media goes on flowing as before.
TEST_F(PeerAnswerRejects, RefusedOfferLeavesTheSessionAsItWas)
{
	PeerEvents events;
	relmux_peer_config_t config = events.Config();
	relmux_peer_t *peer = nullptr;
	ASSERT_EQ(relmux_peer_create(rt_, &config, &peer), RELMUX_OK);
	auto sink = std::make_shared<CountingVideoSink>();
	peer->impl->SetVideoSink(sink);

	WebRtcSender sender;
	sender.StampRotation(90);
	CandidateRelay relay(peer);
	TrickleBothWays(sender, events, relay);
	int32_t result = 0;
	const std::string first = Answer(peer, WithOrientation(sender.Offer()), &result);
	ASSERT_EQ(result, RELMUX_OK);
	ASSERT_TRUE(sender.SetAnswer(first));
	ASSERT_TRUE(WaitUntil([&] { return sink->units >= 10; })) << "video never flowed";
	EXPECT_EQ(sink->rotation.load(), 90);

	const std::string refused = WithoutLines(sender.Offer(), {"a=sendrecv", "a=sendonly"});
	EXPECT_TRUE(Answer(peer, refused, &result).empty());
	EXPECT_EQ(result, RELMUX_ERR_SDP);
	int before = sink->units;
	EXPECT_TRUE(WaitUntil([&] { return sink->units >= before + 10; })) << "video stopped after the refusal";
	// The phone turns: the stream still carries its orientation where the answer in force said.
	sender.StampRotation(180);
	EXPECT_TRUE(WaitUntil([&] { return sink->rotation == 180; })) << "the refused offer took the rotation away";

	const std::string again = Answer(peer, WithOrientation(sender.Offer()), &result);
	ASSERT_EQ(result, RELMUX_OK) << "the offer after a refusal got no answer";
	EXPECT_EQ(MediaPorts(again), (std::vector<int>{9, 9, 9})) << again;
	const auto credentials = [](const std::string &sdp) {
		std::vector<std::string> found;
		for (const std::string &line : relmux::SdpLines(sdp))
			if (line.rfind("a=ice-ufrag:", 0) == 0 || line.rfind("a=ice-pwd:", 0) == 0)
				found.push_back(line);
		return found;
	};
	EXPECT_EQ(credentials(again), credentials(first));
	ASSERT_TRUE(sender.SetAnswer(again));
	before = sink->units;
	EXPECT_TRUE(WaitUntil([&] { return sink->units >= before + 30; })) << "video stopped after the re-offer";
	EXPECT_EQ(sink->rotation.load(), 180);
	EXPECT_EQ(log_.Errors().size(), 1u);

	relay.Detach();
	events.destroyed = true;
	relmux_peer_destroy(peer);
	EXPECT_EQ(events.late_callbacks.load(), 0);
}

} // namespace
