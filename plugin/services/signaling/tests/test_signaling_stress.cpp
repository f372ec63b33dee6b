// Four threads register and unregister camera sources for 20 s while the control-plane stand-in
// floods the receiver with messages for them and keeps dropping the connection (so every new
// connection announces the sources of the moment). A source must never be called after its
// unregistration has returned; the sources are freed right after it, so a late call is also a
// use after free for the sanitizers.
#include "manager_support.hpp"
#include "services/signaling/service_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace norvane_test;
using namespace std::chrono_literals;

namespace {

constexpr int kThreads = 4;
constexpr int kUuidsPerThread = 4;
constexpr auto kDuration = 20s;
constexpr size_t kMaxSources = 1 << 20;

// What every source reports into; outlives all of them.
struct Ledger {
	std::vector<std::atomic<bool>> alive = std::vector<std::atomic<bool>>(kMaxSources);
	std::atomic<long> late_calls{0};
	std::atomic<long> handler_calls{0};
	std::atomic<long> getter_calls{0};
};

Ledger *g_ledger = nullptr;

class StressSource : public relmux::ISourceSignalingTarget {
public:
	explicit StressSource(size_t serial_) : serial(serial_) {}

	void Assign(const std::string &uuid_, const std::string &code_)
	{
		std::lock_guard<std::mutex> lock(mutex);
		uuid = uuid_;
		code = code_;
	}

	std::string GetSourceUuid() override
	{
		Getter();
		std::lock_guard<std::mutex> lock(mutex);
		return uuid;
	}
	std::string GetChannelCode() override
	{
		Getter();
		std::lock_guard<std::mutex> lock(mutex);
		return code;
	}
	std::string GetSourceLabel() override { return Getter(), "Stress " + std::to_string(serial); }
	std::string GetNetworkMode() override { return Getter(), "auto"; }
	bool AllowsRemoteTakeover() override { return Getter(), false; }
	bool UsesGlobalTurn() override { return Getter(), false; }
	uint16_t GetUdpPortHint() override { return Getter(), 50000; }

	void OnPairRequest(const std::string &, const std::string &, const std::string &, bool) override { Handler(); }
	void OnSdpOffer(const std::string &, const std::string &, bool, bool) override { Handler(); }
	void OnRemoteIceCandidate(const std::string &, const std::string &, int, const std::string &) override
	{
		Handler();
	}
	void OnBondCandidates(const std::string &, const std::vector<relmux::BondEndpoint> &) override { Handler(); }
	void OnUnpair(const std::string &, const std::string &) override { Handler(); }
	void OnChannelRegenerated(const std::string &) override { Handler(); }
	void OnPeerSignalingOffline(const std::string &) override { Handler(); }

private:
	// The serial is taken on the way in: if the source were freed meanwhile and its memory reused
	// by a newer source, the check on the way out must still be about the source first called.
	void Check(size_t called)
	{
		if (!g_ledger->alive[called].load())
			g_ledger->late_calls++;
		// Touch the object itself, so a call into a freed source is a use after free.
		std::lock_guard<std::mutex> lock(mutex);
		touched++;
	}
	// Checked on the way in and on the way out: the source must stay registered for the whole call.
	void Getter()
	{
		const size_t called = serial;
		Check(called);
		g_ledger->getter_calls++;
		std::this_thread::yield();
		Check(called);
	}
	void Handler()
	{
		const size_t called = serial;
		Check(called);
		g_ledger->handler_calls++;
		// Stay inside a little, so unregistrations meet handlers in flight.
		std::this_thread::sleep_for(std::chrono::microseconds(200));
		Check(called);
	}

	const size_t serial;
	std::mutex mutex;
	std::string uuid;
	std::string code;
	long touched = 0;
};

std::string StressUuid(int thread, int k)
{
	return "stress-" + std::to_string(thread) + "-" + std::to_string(k);
}

} // namespace

TEST(SignalingStress, UnregisteredSourcesAreNeverCalled)
{
	ControlPlaneFixture cp;
	ASSERT_TRUE(cp.ok());
	ManagerSession session(cp, FastTimings());
	auto &m = session.manager;
	ASSERT_TRUE(SignInThroughBrowser(m));
	for (int i = 0; i < 1000 && !m.IsConnected(); i++)
		std::this_thread::sleep_for(10ms);
	ASSERT_TRUE(m.IsConnected());

	auto ledger = std::make_unique<Ledger>();
	g_ledger = ledger.get();
	std::atomic<size_t> next_serial{0};
	std::atomic<long> registrations{0};
	std::atomic<long> floods{0};
	std::atomic<long> drops{0};
	std::atomic<bool> stop{false};

	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			std::mt19937 rng(1234 + t);
			for (int round = 0; !stop; round++) {
				const size_t serial = next_serial++;
				if (serial >= kMaxSources)
					break;
				ledger->alive[serial] = true;
				auto source = std::make_unique<StressSource>(serial);
				std::string uuid, code;
				m.RegisterSource(source.get(), StressUuid(t, round % kUuidsPerThread), "", &uuid,
						 &code);
				source->Assign(uuid, code);
				registrations++;
				std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
				if (rng() % 4 == 0)
					m.ReRegisterSource(source.get());
				m.UnregisterSource(source.get());
				ledger->alive[serial] = false;
				source.reset();
			}
		});
	}
	// The flood: every type for every UUID the threads use, in random order.
	static const char *const kTypes[] = {"pair_request",          "sdp_offer", "ice_candidate",
					     "bond_candidates",       "unpair",    "channel_regenerated",
					     "peer_signaling_offline"};
	for (int f = 0; f < 2; f++) {
		threads.emplace_back([&, f] {
			std::mt19937 rng(99 + f);
			while (!stop) {
				json payload = {
				    {"source_uuid", StressUuid(rng() % kThreads, rng() % kUuidsPerThread)},
				    {"session_id", "flood"},
				    {"endpoints",
				     json::array({{{"kind", "lan_udp"}, {"ip", "10.0.0.9"}, {"port", 5000}}})}};
				json message = {{"type", kTypes[rng() % 7]}, {"payload", payload}};
				if (!cp.Post("/_test/send_receivers", {{"text", message.dump()}}).is_null())
					floods++;
			}
		});
	}
	// Dropped connections: each reconnect announces the sources registered at that moment.
	threads.emplace_back([&] {
		while (!stop) {
			for (int i = 0; i < 150 && !stop; i++)
				std::this_thread::sleep_for(10ms);
			if (!stop && !cp.Post("/_test/close_receivers", {{"code", 1001}}).is_null())
				drops++;
		}
	});

	std::this_thread::sleep_for(kDuration);
	stop = true;
	for (auto &thread : threads)
		thread.join();

	std::printf("registrations %ld, flood messages %ld, handler calls %ld, getter calls %ld, dropped "
		    "connections %ld\n",
		    registrations.load(), floods.load(), ledger->handler_calls.load(), ledger->getter_calls.load(),
		    drops.load());
	std::printf("calls into unregistered sources %ld\n", ledger->late_calls.load());
	EXPECT_EQ(ledger->late_calls.load(), 0);
	EXPECT_GT(registrations.load(), 0);
	EXPECT_GT(floods.load(), 0);
	EXPECT_TRUE(m.ListSources().empty());

	// The path stays whole after the storm: a fresh source still hears its messages.
	const size_t serial = next_serial++;
	ledger->alive[serial] = true;
	StressSource last(serial);
	std::string uuid, code;
	m.RegisterSource(&last, "after-storm", "", &uuid, &code);
	last.Assign(uuid, code);
	const long before = ledger->handler_calls.load();
	json message = {{"type", "unpair"}, {"payload", {{"source_uuid", "after-storm"}}}};
	// Sent again until heard: a connection dropped just before the end may still be reopening.
	bool heard = false;
	for (int attempt = 0; attempt < 100 && !heard; attempt++) {
		cp.Post("/_test/send_receivers", {{"text", message.dump()}});
		for (int i = 0; i < 10 && !heard; i++) {
			heard = ledger->handler_calls.load() > before;
			std::this_thread::sleep_for(10ms);
		}
	}
	EXPECT_TRUE(heard);
	m.UnregisterSource(&last);
	ledger->alive[serial] = false;
}
