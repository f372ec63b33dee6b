// Destroying camera sources while the runtime's threads call them and signaling messages for them
// keep arriving: no call reaches a destroyed source (the sanitizer trees see to that), no peer is
// made after the destruction has begun, every paired source says goodbye exactly once, and a
// fabricated-candidate thread still inside the runtime is waited for before its peer goes.
#include "camera_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using nlohmann::json;
using namespace camera_test;
using namespace std::chrono_literals;

namespace {

json Payload(const std::string &uuid, const std::string &session)
{
	return {{"source_uuid", uuid}, {"session_id", session}};
}


} // namespace

TEST(CameraLifetime, DestroyWhileStreamingAndSignaling)
{
	CameraHarness h;
	ASSERT_TRUE(h.ok());
	auto &fake = FakeRuntime::Get();
	fake.pump_callbacks.store(true);

	constexpr int kRounds = 50;
	for (int round = 0; round < kRounds; ++round) {
		SCOPED_TRACE("round " + std::to_string(round));
		const bool pweave = round % 2 == 1;
		const size_t mark = fake.PeerCount();
		auto source = MakeSource();
		const void *key = source.get();
		const std::string uuid = source->GetSourceUuid();
		const std::string session = "s-" + std::to_string(round);

		h.Relay("pair_request", {{"source_uuid", uuid}, {"session_id", session}, {"device_id", "phone"},
					 {"device_name", "Phone"}});
		ASSERT_TRUE(h.WaitSent("pair_accept", uuid));
		json offer = Payload(uuid, session);
		offer["sdp"] = "offer";
		offer["use_pweave"] = pweave;
		h.Relay("sdp_offer", offer);
		ASSERT_TRUE(h.WaitSent("sdp_answer", uuid));

		// The control plane keeps relaying this source's messages while it goes away.
		std::atomic<bool> stop{false};
		std::thread flood([&] {
			int n = 0;
			while (!stop.load()) {
				json candidate = Payload(uuid, session);
				candidate["candidate"] = "candidate:9 1 udp 1 127.0.0.1 9 typ host";
				candidate["sdp_mid"] = "0";
				candidate["sdp_mline_index"] = 0;
				switch (n++ % 4) {
				case 0:
					h.Relay("ice_candidate", candidate);
					break;
				case 1:
					h.Relay("sdp_offer", offer);
					break;
				case 2:
					h.Relay("pair_request", {{"source_uuid", uuid}, {"session_id", session + "x"},
								 {"device_id", "phone"}, {"device_name", "Phone"}});
					break;
				default:
					h.Relay("bond_candidates",
						{{"source_uuid", uuid}, {"session_id", session},
						 {"endpoints", json::array({{{"kind", "lan"}, {"ip", "127.0.0.1"}, {"port", 9}}})}});
				}
			}
		});
		std::this_thread::sleep_for(std::chrono::milliseconds(5 * (round % 5)));
		source.reset();
		stop.store(true);
		flood.join();
		h.Barrier();

		// No peer of this source lives on or was made after it went.
		for (FakePeer *peer : PeersOf(key, mark)) {
			std::lock_guard lock(fake.mutex);
			EXPECT_TRUE(peer->destroyed);
		}
		ASSERT_TRUE(h.WaitSent("unpair", uuid));
		const auto unpairs = h.Sent("unpair", uuid);
		ASSERT_EQ(unpairs.size(), 1u);
		EXPECT_EQ(unpairs[0]["payload"]["reason"], "receiver_source_destroyed");
		// Pairing requests of the flood after the first were of the same phone: accepted or not
		// at all, never a second peer at once.
	}
	fake.pump_callbacks.store(false);
}

TEST(CameraLifetime, DestroyWaitsForACandidateThreadInsideTheRuntime)
{
	CameraHarness h;
	ASSERT_TRUE(h.ok());
	auto &fake = FakeRuntime::Get();
	const size_t mark = fake.PeerCount();
		auto source = MakeSource();
	const std::string uuid = source->GetSourceUuid();
	h.Relay("pair_request", {{"source_uuid", uuid}, {"session_id", "s"}, {"device_id", "phone"},
				 {"device_name", "Phone"}});
	ASSERT_TRUE(h.WaitSent("pair_accept", uuid));
	h.Relay("sdp_offer", {{"source_uuid", uuid}, {"session_id", "s"}, {"sdp", "offer"}, {"use_pweave", true}});
	ASSERT_TRUE(h.WaitSent("sdp_answer", uuid));
	FakePeer *peer = PeersOf(source.get(), mark).at(0);

	// The runtime's signaling thread is busy: the fabricated candidate's addition waits in it.
	fake.HoldCandidates(true);
	relmux::RelmuxSource::OnLocalCandidate(source.get(), nullptr, 0,
					       "candidate:1 1 udp 2122260223 127.0.0.1 50001 typ host");
	{
		std::unique_lock lock(fake.mutex);
		ASSERT_TRUE(fake.changed.wait_for(lock, 20s, [&] { return fake.candidates_waiting == 1; }));
	}
	std::atomic<bool> destroyed{false};
	std::thread destroyer([&] {
		source.reset();
		destroyed.store(true);
	});
	// However long we look, the peer stays while the call is inside the runtime.
	std::this_thread::sleep_for(200ms);
	{
		std::lock_guard lock(fake.mutex);
		EXPECT_FALSE(peer->destroyed);
	}
	EXPECT_FALSE(destroyed.load());
	fake.HoldCandidates(false);
	destroyer.join();
	std::lock_guard lock(fake.mutex);
	EXPECT_TRUE(peer->destroyed);
	// The destructor cleared the flag first, so the held call was skipped or made before the
	// peer went; the stand-in aborts on a call to a destroyed peer.
	EXPECT_LE(peer->remote_candidates.size(), 1u);
}
