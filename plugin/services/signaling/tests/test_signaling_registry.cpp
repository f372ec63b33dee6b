/*
 * Tests for SourceRegistry, which gives each registered signaling target a unique source UUID and
 * channel code and finds targets by UUID. The fixture builds the registry with two scripted
 * identifier generators. This lets a test decide what each redraw yields and count how many
 * numbered draws happened. Helpers register a target and copy the assigned identifiers back into
 * it, check whether a code is free with a throw-away target, and look up which target a UUID
 * routes to. Later cases dispatch signals on other threads to check how Unregister interacts with
 * running handlers and with pins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "services/signaling/signal_dispatch.hpp"
#include "services/signaling/source_registry.hpp"
#include "signaling_test_target.hpp"

using namespace relmux;
using relmux::test_support::RecordingTarget;

namespace {

// Hands out scripted identifiers first, then numbered ones.
class IdScript {
public:
	explicit IdScript(std::string prefix_) : prefix(std::move(prefix_)) {}
	std::string Next()
	{
		if (!script.empty()) {
			std::string value = script.front();
			script.pop_front();
			return value;
		}
		// Scripted values leave the counter alone. With prefix "uuid-" and an empty script, the
		// first two calls give "uuid-1" and "uuid-2", and draws() counts only such numbered
		// values.
		return prefix + std::to_string(++counter);
	}
	std::deque<std::string> script;
	int draws() const { return counter; }

private:
	std::string prefix;
	int counter = 0;
};

class Registry : public ::testing::Test {
protected:
	// The generator lambdas reach uuids and codes through this. Members are built in declaration
	// order, so both generators exist before registry does.
	Registry()
	    : uuids("uuid-"), codes("CAM-CODE-"),
	      registry([this] { return uuids.Next(); }, [this] { return codes.Next(); })
	{
	}

	struct Assigned {
		std::string uuid, code;
	};
	Assigned Register(RecordingTarget &target, const std::string &uuid, const std::string &code)
	{
		Assigned out;
		EXPECT_TRUE(registry.Register(&target, uuid, code, &out.uuid, &out.code));
		// List reads identifiers back through the target's getters, and tests such as the one
		// reading b.uuid rely on the target holding what was assigned.
		target.SetUuid(out.uuid);
		target.SetCode(out.code);
		return out;
	}
	// Whether code is free: a throw-away target asks for it and is removed again.
	bool CodeFree(const std::string &code)
	{
		RecordingTarget probe;
		// A taken code makes the probe take a drawn code instead, which advances the codes
		// counter. A registered "probe-uuid" would also force a fresh code and wrongly report the
		// code as taken.
		Assigned out = Register(probe, "probe-uuid", code);
		registry.Unregister(&probe);
		return out.code == code;
	}
	// The object returned by Find is a temporary destroyed at the end of this statement, so only
	// the raw pointer, null for an unknown UUID, is returned.
	ISourceSignalingTarget *Routed(const std::string &uuid) { return registry.Find(uuid).get(); }

	IdScript uuids;
	IdScript codes;
	SourceRegistry registry;
};

} // namespace

TEST_F(Registry, NewSourceReceivesFreshUuidAndCode)
{
	RecordingTarget a;
	// Empty wishes make the registry draw from both generators, and the counters start at zero, so
	// the first draws are "uuid-1" and "CAM-CODE-1".
	Assigned out = Register(a, "", "");
	EXPECT_EQ(out.uuid, "uuid-1");
	EXPECT_EQ(out.code, "CAM-CODE-1");
	EXPECT_EQ(Routed("uuid-1"), &a);
}

TEST_F(Registry, NullArgumentsDoNothing)
{
	RecordingTarget a;
	std::string uuid = "keep", code = "keep";
	EXPECT_FALSE(registry.Register(nullptr, "", "", &uuid, &code));
	EXPECT_FALSE(registry.Register(&a, "", "", nullptr, &code));
	EXPECT_FALSE(registry.Register(&a, "", "", &uuid, nullptr));
	EXPECT_EQ(uuid, "keep");
	EXPECT_TRUE(registry.List().empty());
	registry.Unregister(nullptr);
	registry.MoveChannelCode(nullptr, "", "CAM-X");
	// CodeFree shows that the MoveChannelCode call with a null target added no entry.
	EXPECT_TRUE(CodeFree("CAM-X"));
}

TEST_F(Registry, UniquenessCases)
{
	struct Case {
		const char *name;
		std::string wanted_uuid, wanted_code;
		bool keeps_uuid, keeps_code;
	};
	// A registered source "first" holds U-1 and CAM-1 in every case.
	const std::vector<Case> cases = {
	    {"duplicated source", "U-1", "CAM-1", false, false},
	    {"taken uuid, free code", "U-1", "CAM-FREE", false, false},
	    {"free uuid, taken code", "U-FREE", "CAM-1", true, false},
	    {"free uuid, empty code", "U-FREE", "", true, false},
	    {"empty uuid, free code", "", "CAM-FREE", false, false},
	    {"both free", "U-FREE", "CAM-FREE", true, true},
	};
	// The rows show the rule: a wanted code is kept only when the wanted UUID is kept too. An
	// empty or taken code is always redrawn. Both sources are removed after each row, but the
	// generators' counters keep climbing across rows.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		RecordingTarget first, second;
		Register(first, "U-1", "CAM-1");
		Assigned out = Register(second, c.wanted_uuid, c.wanted_code);
		EXPECT_EQ(out.uuid == c.wanted_uuid, c.keeps_uuid) << out.uuid;
		EXPECT_EQ(out.code == c.wanted_code, c.keeps_code) << out.code;
		EXPECT_FALSE(out.uuid.empty());
		EXPECT_FALSE(out.code.empty());
		EXPECT_EQ(Routed("U-1"), &first);
		EXPECT_EQ(Routed(out.uuid), &second);
		EXPECT_FALSE(CodeFree("CAM-1"));
		EXPECT_FALSE(CodeFree(out.code));
		registry.Unregister(&first);
		registry.Unregister(&second);
		EXPECT_TRUE(registry.List().empty());
	}
}

TEST_F(Registry, DrawsAgainUntilFree)
{
	RecordingTarget a, b;
	Register(a, "uuid-taken", "CAM-TAKEN");
	// Each generator is asked again until its result is free. Two "uuid-taken" answers are
	// rejected before "uuid-new", and the empty code skips "CAM-TAKEN".
	uuids.script = {"uuid-taken", "uuid-taken", "uuid-new"};
	codes.script = {"CAM-TAKEN", "CAM-NEW"};
	Assigned out = Register(b, "uuid-taken", "");
	EXPECT_EQ(out.uuid, "uuid-new");
	EXPECT_EQ(out.code, "CAM-NEW");
}

TEST_F(Registry, OwnCodeCountsAsTakenWhenANewUuidIsDrawn)
{
	RecordingTarget a;
	Register(a, "U-A", "CAM-A");
	codes.script = {"CAM-A", "CAM-B"};
	// An empty UUID draws "uuid-1". The check of "CAM-A" still sees a's own old entry, so "CAM-B"
	// is drawn, and afterwards both old entries are released.
	Assigned out = Register(a, "", "CAM-A");
	EXPECT_NE(out.uuid, "U-A");
	EXPECT_EQ(out.code, "CAM-B");
	EXPECT_EQ(Routed("U-A"), nullptr);
	EXPECT_TRUE(CodeFree("CAM-A"));
}

TEST_F(Registry, RegisteringAgainKeepsPlaceAndReplacesEntries)
{
	RecordingTarget a("", "", "A"), b("", "", "B");
	Assigned first = Register(a, "U-A", "CAM-A");
	Register(b, "U-B", "CAM-B");

	Assigned same = Register(a, "U-A", "CAM-A");
	EXPECT_EQ(same.uuid, first.uuid);
	EXPECT_EQ(same.code, first.code);
	// Both scripts are empty, so any draw would raise a counter. Identical identifiers therefore
	// draw nothing.
	EXPECT_EQ(uuids.draws() + codes.draws(), 0);
	auto list = registry.List();
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(list[0].source_label, "A");

	// New identifiers replace a's entries in place: the old UUID and code are released and a keeps
	// the first slot in List.
	Assigned moved = Register(a, "U-A2", "CAM-A2");
	EXPECT_EQ(moved.uuid, "U-A2");
	EXPECT_EQ(moved.code, "CAM-A2");
	EXPECT_EQ(Routed("U-A"), nullptr);
	EXPECT_EQ(Routed("U-A2"), &a);
	EXPECT_TRUE(CodeFree("CAM-A"));
	EXPECT_FALSE(CodeFree("CAM-A2"));
	list = registry.List();
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(list[0].source_uuid, "U-A2");
	EXPECT_EQ(list[0].channel_code, "CAM-A2");
	EXPECT_EQ(list[1].source_uuid, "U-B");
}

TEST_F(Registry, UnregisterKeepsOrderOfOthers)
{
	RecordingTarget a("", "", "A"), b("", "", "B"), c("", "", "C"), never("U-NEVER", "CAM-NEVER");
	Register(a, "", "");
	Register(b, "", "");
	Register(c, "", "");
	registry.Unregister(&b);
	registry.Unregister(&never);
	auto list = registry.List();
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(list[0].source_label, "A");
	EXPECT_EQ(list[1].source_label, "C");
	EXPECT_EQ(Routed(b.uuid), nullptr);
	EXPECT_TRUE(CodeFree(b.code));
}

TEST_F(Registry, MoveChannelCode)
{
	RecordingTarget a, b;
	Register(a, "U-A", "CAM-A");
	Register(b, "U-B", "CAM-B");

	// Previous code of another source stays; the new code is taken over without a check.
	registry.MoveChannelCode(&a, "CAM-B", "CAM-A2");
	// a keeps both CAM-A and CAM-A2, and CAM-B stays with b because it was not a's code.
	EXPECT_FALSE(CodeFree("CAM-A"));
	EXPECT_FALSE(CodeFree("CAM-B"));
	EXPECT_FALSE(CodeFree("CAM-A2"));

	registry.MoveChannelCode(&a, "CAM-A", "CAM-A3");
	EXPECT_TRUE(CodeFree("CAM-A"));
	EXPECT_FALSE(CodeFree("CAM-A3"));

	// An empty previous code leaves the older entries in place.
	registry.MoveChannelCode(&a, "", "CAM-A4");
	EXPECT_FALSE(CodeFree("CAM-A3"));
	EXPECT_FALSE(CodeFree("CAM-A4"));

	// a took over b's code, so b registering again with it is given a fresh one.
	registry.MoveChannelCode(&a, "", "CAM-B");
	Assigned again = Register(b, "U-B", "CAM-B");
	EXPECT_NE(again.code, "CAM-B");
	// Nothing is routed by code: the UUIDs still route as before.
	EXPECT_EQ(Routed("U-A"), &a);
	EXPECT_EQ(Routed("U-B"), &b);
}

TEST_F(Registry, ListReadsGettersInOrderAndClearEmpties)
{
	struct Probe : RecordingTarget {
		using RecordingTarget::RecordingTarget;
		std::vector<std::string> *reads = nullptr;
		std::string GetSourceUuid() override
		{
			// The comma operator records the read before delegating, so reads holds each getter
			// call in order.
			return reads->push_back(label + ":uuid"), RecordingTarget::GetSourceUuid();
		}
		std::string GetChannelCode() override
		{
			return reads->push_back(label + ":code"), RecordingTarget::GetChannelCode();
		}
		std::string GetSourceLabel() override { return reads->push_back(label + ":label"), label; }
	};
	std::vector<std::string> reads;
	Probe a("", "", "A"), b("", "", "B");
	a.reads = b.reads = &reads;
	Register(a, "U-A", "CAM-A");
	Register(b, "U-B", "CAM-B");
	reads.clear();
	auto list = registry.List();
	EXPECT_EQ(reads, (std::vector<std::string>{"A:uuid", "A:code", "A:label", "B:uuid", "B:code", "B:label"}));
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(list[1].source_uuid, "U-B");
	EXPECT_EQ(list[1].channel_code, "CAM-B");
	EXPECT_EQ(list[1].source_label, "B");

	registry.Clear();
	EXPECT_TRUE(registry.List().empty());
	EXPECT_EQ(Routed("U-A"), nullptr);
	// Unregistering a target that Clear already removed must return without effect.
	registry.Unregister(&a);
}

// A handler still running when its source unregisters on another thread: Unregister returns only
// after the handler has returned.
TEST_F(Registry, UnregisterWaitsForHandlerInFlight)
{
	struct Slow : RecordingTarget {
		using RecordingTarget::RecordingTarget;
		std::atomic<bool> entered{false};
		std::atomic<bool> *unregistered = nullptr;
		std::atomic<bool> saw_unregistered{false};
		void OnUnpair(const std::string &, const std::string &) override
		{
			entered = true;
			// Long enough for an Unregister that does not wait to return meanwhile.
			std::this_thread::sleep_for(std::chrono::milliseconds(300));
			// This is read after the sleep. If Unregister waited for this handler, the flag is
			// still false here.
			saw_unregistered = unregistered->load();
		}
	};
	std::atomic<bool> unregistered{false};
	Slow slow("", "");
	slow.unregistered = &unregistered;
	Register(slow, "U-SLOW", "CAM-SLOW");

	std::thread receiver(
	    [&] { DispatchSignalMessage(R"({"type":"unpair","payload":{"source_uuid":"U-SLOW"}})", registry); });
	// The loop polls up to about 5 s (1000 × 5 ms) so that Unregister is called only once the
	// handler is in flight.
	for (int i = 0; i < 1000 && !slow.entered; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	ASSERT_TRUE(slow.entered);
	registry.Unregister(&slow);
	unregistered = true;
	receiver.join();
	EXPECT_FALSE(slow.saw_unregistered);
	EXPECT_EQ(Routed("U-SLOW"), nullptr);
}

// A source that unregisters itself from inside its own handler does not wait for itself.
TEST_F(Registry, UnregisterFromOwnHandlerDoesNotDeadlock)
{
	struct SelfRemoving : RecordingTarget {
		using RecordingTarget::RecordingTarget;
		SourceRegistry *registry = nullptr;
		void OnUnpair(const std::string &, const std::string &) override { registry->Unregister(this); }
	};
	SelfRemoving source("", "");
	source.registry = &registry;
	Register(source, "U-SELF", "CAM-SELF");
	DispatchSignalMessage(R"({"type":"unpair","payload":{"source_uuid":"U-SELF"}})", registry);
	EXPECT_FALSE(registry.IsRegistered(&source));
	// A second Unregister of a target that its own handler already removed must return without
	// effect.
	registry.Unregister(&source);
}

TEST_F(Registry, PinsSurviveClearAndMoves)
{
	RecordingTarget a;
	Register(a, "U-A", "CAM-A");
	std::vector<SourceRegistry::SourcePin> all = registry.PinAll();
	ASSERT_EQ(all.size(), 1u);
	SourceRegistry::SourcePin moved = std::move(all[0]);
	// Moving a pin empties the moved-from pin, so only moved still holds the source.
	EXPECT_FALSE(all[0]);
	EXPECT_EQ(moved.get(), &a);
	registry.Clear();

	std::atomic<bool> returned{false};
	std::thread unregistering([&] {
		registry.Unregister(&a);
		returned = true;
	});
	// After 100 ms Unregister must still be blocked on the pin, which survived Clear. Release then
	// lets it return.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	const bool returned_while_pinned = returned;
	moved.Release();
	unregistering.join();
	EXPECT_FALSE(returned_while_pinned);
}
