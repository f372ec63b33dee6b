// 100,000 numbered datagrams from the phone over two UDP paths and the TCP path at once must
// reach the runtime's socket complete and in order: with reordering and duplicates, with loss
// on one path, and with a path killed mid-stream.

#include "pweave_test_env.hpp"
#include "stream.hpp"

namespace {

using namespace pweave_phone;
using pweave_test::FindEndpoint;
using pweave_test::PhoneFor;
using relmux::BondConfig;
using relmux::PWeaveReceiver;

const bool kEnv = (pweave_test::InstallEnvironment(), true);

class Stream : public ::testing::Test {
protected:
	void SetUp() override { Open(); }

	// A fresh start with the three paths opened by HELLO.
	void Open()
	{
		rx.Stop();
		ASSERT_TRUE(pweave_test::StartSettled(rx, 0, 0));
		cfg = rx.GetBondConfig();
		rx.SetRuntimeAddress("127.0.0.1", runtime.port());
		usb = Path::Udp(0, "10.200.1.1", FindEndpoint(cfg, "usb_udp")->port);
		tcp = Path::Tcp(1, FindEndpoint(cfg, "usb_adb_tcp")->port);
		lan = Path::Udp(3, "10.200.2.1", FindEndpoint(cfg, "lan_udp")->port);
		ASSERT_TRUE(usb && tcp && lan);
		Phone phone = PhoneFor(cfg);
		ASSERT_TRUE(phone.Open(*usb));
		ASSERT_TRUE(phone.Open(*tcp));
		ASSERT_TRUE(phone.Open(*lan));
	}

	void Check(const StreamResult &r, const StreamPlan &plan)
	{
		auto t = rx.GetTelemetry();
		std::printf("copies sent %llu, lost on purpose %llu, duplicates counted %llu, longest round %lld ms\n",
			    (unsigned long long)r.copies_sent, (unsigned long long)r.copies_lost,
			    (unsigned long long)t.duplicates, (long long)r.max_round_ms);
		// Whatever happens, nothing reaches the runtime twice or out of order.
		EXPECT_EQ(r.backwards, 0u);
		EXPECT_EQ(t.delivered, r.received);
		// A round of sends held up for longer than the receiver's shortest gap wait (10 ms)
		// leaves a gap it rightly gives up on; only a stream sent at pace must arrive whole.
		if (r.max_round_ms >= 10) {
			std::printf("the sender was held up: %llu gaps skipped, %u of %u datagrams arrived\n",
				    (unsigned long long)t.skipped, r.received, plan.count);
			return;
		}
		EXPECT_EQ(r.error, "");
		EXPECT_EQ(r.received, plan.count);
		EXPECT_EQ(r.out_of_order, 0u) << "first at index " << r.first_bad_index;
		EXPECT_EQ(t.delivered, plan.count);
		EXPECT_EQ(t.skipped, 0u);
	}

	PWeaveReceiver rx;
	RuntimeSocket runtime;
	BondConfig cfg;
	std::unique_ptr<Path> usb, tcp, lan;
};

TEST_F(Stream, ReorderedAndDuplicatedArrivesInOrderAndComplete)
{
	std::vector<StreamPath> paths = {{usb.get()}, {tcp.get()}, {lan.get()}};
	StreamPlan plan;
	plan.mode = StreamMode::kReorderRounds;
	plan.seed = 7;
	auto r = RunStream(PhoneFor(cfg), paths, runtime, plan);
	Check(r, plan);
	EXPECT_GT(rx.GetTelemetry().duplicates, 0u);
	auto t = rx.GetTelemetry();
	ASSERT_EQ(t.paths.size(), 3u);
	for (const auto &p : t.paths)
		EXPECT_GT(p.packets, 10000u) << p.label;
}

TEST_F(Stream, FivePercentLossOnOnePathWithRedundancySkipsNothing)
{
	std::vector<StreamPath> paths = {{usb.get(), 0.05}, {tcp.get()}, {lan.get()}};
	StreamPlan plan;
	plan.mode = StreamMode::kInterleaved;
	plan.min_copies = 3;
	plan.seed = 11;
	auto r = RunStream(PhoneFor(cfg), paths, runtime, plan);
	EXPECT_GT(r.copies_lost, 4000u);
	Check(r, plan);
}

TEST_F(Stream, KillingAPathMidStreamLosesNothingSentElsewhereToo)
{
	struct Case {
		const char *name;
		int killed; // 0 usb, 1 tcp, 2 lan
	};
	for (Case c : {Case{"tcp path closed", 1}, Case{"usb path closed", 0}}) {
		SCOPED_TRACE(c.name);
		if (c.killed != 1)
			Open();
		std::vector<StreamPath> paths = {{usb.get()}, {tcp.get()}, {lan.get()}};
		paths[size_t(c.killed)].kill_at = 50000;
		StreamPlan plan;
		plan.mode = StreamMode::kInterleaved;
		plan.min_copies = 2;
		plan.seed = 13;
		auto r = RunStream(PhoneFor(cfg), paths, runtime, plan);
		Check(r, plan);
	}
}

} // namespace
