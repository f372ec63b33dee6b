// A camera source in a headless libobs while the runtime library is missing: it shows its card,
// answers the property sheet and accepts a pairing through the real service manager and the
// control-plane stand-in, and never creates a peer (offers stay unanswered, the telemetry keeps
// waiting for the phone). libobs needs a display: CTest runs this under xvfb-run.
#include "manager_support.hpp"
#include "relmux_source.hpp"
#include "runtime_binding.hpp"

#include <gtest/gtest.h>
#include <obs.h>

#include <chrono>
#include <string>
#include <thread>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string SettingString(obs_source_t *source, const char *key)
{
	obs_data_t *settings = obs_source_get_settings(source);
	std::string value = obs_data_get_string(settings, key);
	obs_data_release(settings);
	return value;
}

std::string Telemetry(obs_source_t *source)
{
	obs_properties_t *props = obs_source_properties(source); // writes the telemetry text
	obs_properties_destroy(props);
	return SettingString(source, "live_telemetry");
}

// What the source outputs while no video replaces it: its card (OBS's own output of the card is
// read back in the end-to-end tests in real OBS).
bool ShowsCard(obs_source_t *source)
{
	auto *camera = static_cast<relmux::RelmuxSource *>(obs_obj_get_data(source));
	return camera && camera->GetOverlayState() == relmux::Idle && obs_source_get_width(source) == 1280 &&
	       obs_source_get_height(source) == 720;
}

size_t CountSent(const json &events, const std::string &type, const std::string &uuid)
{
	size_t n = 0;
	for (const json &e : norvane_test::Select(events, "ws_message",
						 [](const json &e) { return e.value("role", "") == "receiver"; })) {
		json msg = json::parse(e.value("text", "{}"), nullptr, false);
		if (msg.is_object() && msg.value("type", "") == type &&
		    msg["payload"].value("source_uuid", "") == uuid)
			++n;
	}
	return n;
}

void Relay(norvane_test::ControlPlaneFixture &cp, const std::string &type, const json &payload)
{
	json message = {{"type", type}, {"req_id", "relay"}, {"payload", payload}};
	ASSERT_FALSE(cp.Post("/_test/send_receivers", {{"text", message.dump()}}).is_null());
}

TEST(CameraWithoutRuntime, ShowsItsCardAnswersTheSheetAndPairsWithoutAPeer)
{
	norvane_test::ControlPlaneFixture cp;
	ASSERT_TRUE(cp.ok());
	norvane_test::ManagerSession session(cp, norvane_test::FastTimings());
	norvane_test::SignInAndConnect(cp, session.manager);
	ASSERT_TRUE(session.manager.IsConnected());

	ASSERT_TRUE(obs_startup("en-US", nullptr, nullptr)) << "libobs needs a display (xvfb-run)";
	relmux::RegisterSourceType();
	obs_source_t *source = obs_source_create("norvane_cam_source", "No Runtime", nullptr, nullptr);
	ASSERT_NE(source, nullptr);
	const std::string uuid = SettingString(source, "source_uuid");
	const std::string code = SettingString(source, "channel_code");
	EXPECT_FALSE(uuid.empty());
	EXPECT_FALSE(code.empty());

	// The card: the plain dark grey fill until the card renderer comes.
	EXPECT_TRUE(ShowsCard(source));

	// The sheet: thirteen properties and the telemetry of a source waiting for its phone.
	obs_properties_t *props = obs_source_properties(source);
	int count = 0;
	for (obs_property_t *p = obs_properties_first(props); p; obs_property_next(&p))
		++count;
	obs_properties_destroy(props);
	EXPECT_EQ(count, 13);
	const std::string waiting = "State: Waiting for Vivorov Odu Android (" + code + ")";
	std::string telemetry = Telemetry(source);
	EXPECT_NE(telemetry.find("Signaling: Connected"), std::string::npos) << telemetry;
	EXPECT_NE(telemetry.find(waiting), std::string::npos) << telemetry;

	// Pairing is accepted; the offer finds no peer and gets no answer.
	ASSERT_TRUE(cp.WaitFor([&](const json &events) { return CountSent(events, "register_source", uuid) > 0; }));
	Relay(cp, "pair_request", {{"source_uuid", uuid}, {"session_id", "s-1"}, {"device_id", "phone-1"},
				   {"device_name", "Phone 1"}, {"force_takeover", false}});
	EXPECT_TRUE(cp.WaitFor([&](const json &events) { return CountSent(events, "pair_accept", uuid) == 1; }));
	Relay(cp, "sdp_offer", {{"source_uuid", uuid}, {"session_id", "s-1"}, {"sdp", "v=0\r\n"},
				{"ice_restart", false}, {"use_pweave", false}});
	// A second pairing request of the same phone is answered after the offer was handled.
	Relay(cp, "pair_request", {{"source_uuid", uuid}, {"session_id", "s-2"}, {"device_id", "phone-1"},
				   {"device_name", "Phone 1"}, {"force_takeover", false}});
	EXPECT_TRUE(cp.WaitFor([&](const json &events) { return CountSent(events, "pair_accept", uuid) == 2; }));
	json events = cp.Events();
	EXPECT_EQ(CountSent(events, "sdp_answer", uuid), 0u);
	EXPECT_EQ(CountSent(events, "ice_candidate", uuid), 0u);
	telemetry = Telemetry(source);
	EXPECT_NE(telemetry.find(waiting), std::string::npos) << "no peer behind the telemetry: " << telemetry;

	// Still the card.
	EXPECT_TRUE(ShowsCard(source));

	obs_source_release(source);
	EXPECT_TRUE(cp.WaitFor([&](const json &e) { return CountSent(e, "unregister_source", uuid) == 1; }));
	EXPECT_EQ(CountSent(cp.Events(), "unpair", uuid), 1u) << "the paired source says goodbye once";
	obs_shutdown();
}

} // namespace

int main(int argc, char **argv)
{
	norvane_test::PrepareProcess();
	relmux::SetRuntimeForTesting(nullptr, nullptr);
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
