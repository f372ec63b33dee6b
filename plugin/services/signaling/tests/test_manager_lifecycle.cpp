#include "manager_support.hpp"
#include "services/account/google_sign_in.hpp"
#include "services/settings/vault.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using nlohmann::json;
using namespace norvane_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string FreshVaultPath(const char *name)
{
	return ScratchDir() + "/" + name + "/secrets.dpapi";
}

} // namespace

TEST(ManagerLifecycle, InitializeOnceMintsIdsAndKeepsTheDeviceId)
{
	auto &m = relmux::RelMuxServiceManager::Instance();
	const std::string path = FreshVaultPath("lifecycle-once");
	relmux::SaveVault(relmux::ServiceSettings{}, path, nullptr);

	m.Initialize(path);
	const auto first = m.GetSettings();
	const std::string instance = m.GetReceiverInstanceId();
	EXPECT_EQ(first.device_id.rfind("norvane-pc-", 0), 0u) << first.device_id;
	EXPECT_EQ(first.device_id.size(), 11u + 36u);
	EXPECT_EQ(instance.rfind("norvane-inst-", 0), 0u) << instance;
	relmux::ServiceSettings stored;
	ASSERT_TRUE(relmux::LoadVault(&stored, path, nullptr));
	EXPECT_EQ(stored.device_id, first.device_id) << "minted and saved";

	// A second Initialize (a source constructed later) does nothing: no reload, same ids.
	stored.email = "changed-behind-our-back@example.org";
	ASSERT_TRUE(relmux::SaveVault(stored, path, nullptr));
	m.Initialize(path);
	EXPECT_EQ(m.GetReceiverInstanceId(), instance);
	EXPECT_EQ(m.GetSettings().email, "");

	// After Shutdown (twice: unload, then the exit-time destructor) a new Initialize reloads the
	// vault, keeps the stored device id and names a new receiver instance.
	m.Shutdown();
	m.Shutdown();
	m.Initialize(path);
	EXPECT_EQ(m.GetSettings().device_id, first.device_id);
	EXPECT_EQ(m.GetSettings().email, "changed-behind-our-back@example.org");
	EXPECT_NE(m.GetReceiverInstanceId(), instance);
	m.Shutdown();
}

TEST(ManagerLifecycle, AnUnreadableVaultIsNeverOverwritten)
{
	auto &m = relmux::RelMuxServiceManager::Instance();
	const std::string path = FreshVaultPath("lifecycle-damaged");
	relmux::SaveVault(relmux::ServiceSettings{}, path, nullptr);
	m.Initialize(path); // a record of defaults in memory
	m.Shutdown();
	{
		std::ofstream out(path, std::ios::binary | std::ios::trunc);
		out << "not a vault at all";
	}
	m.Initialize(path);
	EXPECT_FALSE(m.GetSettings().device_id.empty()) << "a device id lives in memory";
	EXPECT_EQ(ReadFile(path), "not a vault at all");
	m.Shutdown();
}

// The keyring did not answer at start, so the vault could not be read; once the key is back a
// save must still not replace the vault with the record in memory, which lacks what it holds.
TEST(ManagerLifecycle, AVaultReadWithoutItsKeyIsNeverOverwrittenOnceTheKeyIsBack)
{
	auto &m = relmux::RelMuxServiceManager::Instance();
	const std::string path = FreshVaultPath("lifecycle-keyless");
	relmux::ServiceSettings kept;
	kept.device_id = "norvane-pc-kept";
	kept.refresh_token = "kept-refresh";
	kept.custom_turn_credential = "kept-turn";
	ASSERT_TRUE(relmux::SaveVault(kept, path, nullptr));
	const std::string key = fs::path(path).parent_path() / "vault.key";
	const std::string bytes = ReadFile(path);

	fs::rename(key, key + ".away");
	m.Initialize(path);
	EXPECT_NE(m.GetSettings().device_id, "norvane-pc-kept");
	fs::rename(key + ".away", key);

	std::string error;
	EXPECT_FALSE(m.UpdateSettings("https://cp.example.org", "client", "", "", "", 40000, 40010, false, &error));
	EXPECT_EQ(error.rfind("Vault encryption failed (err=", 0), 0u) << error;
	EXPECT_TRUE(ReadFile(path) == bytes) << "the vault was rewritten";
	m.Shutdown();

	// The next start reads it whole.
	m.Initialize(path);
	EXPECT_EQ(m.GetSettings().device_id, "norvane-pc-kept");
	EXPECT_EQ(m.GetSettings().custom_turn_credential, "kept-turn");
	m.Shutdown();
}

TEST(ManagerLifecycle, UpdateSettingsStoresSavesAndReconnectsOnlyForANewUrl)
{
	ControlPlaneFixture a, b;
	ASSERT_TRUE(a.ok() && b.ok());
	relmux::SetSignInCallbackWaitForTesting(20s);
	ManagerSession session(a, FastTimings());
	auto &m = session.manager;
	std::string error;
	SignInAndConnect(a, m);
	const auto base = m.GetSettings();

	// Same URL with trailing slashes, a maximum below the minimum: stored, saved, no reconnect.
	const size_t seen = a.Events().size();
	ASSERT_TRUE(m.UpdateSettings(a.Url() + "//", base.desktop_google_client_id, "turn:turn.example:3478", "user",
				     "secret", 50200, 50100, true, &error))
	    << error;
	auto now = m.GetSettings();
	EXPECT_EQ(now.control_plane_url, a.Url());
	EXPECT_EQ(now.udp_port_min, 50200);
	EXPECT_EQ(now.udp_port_max, 50200);
	EXPECT_TRUE(now.enable_upnp);
	EXPECT_EQ(now.custom_turn_credential, "secret");
	EXPECT_EQ(now.access_token, base.access_token) << "the account is not touched";
	relmux::ServiceSettings stored;
	ASSERT_TRUE(relmux::LoadVault(&stored, session.vault_path, nullptr));
	EXPECT_EQ(stored.custom_turn_url, "turn:turn.example:3478");
	EXPECT_EQ(stored.udp_port_max, 50200);
	// Several keep-alive intervals pass on the same connection.
	ASSERT_TRUE(a.WaitFor([&](const json &) { return Select(a.Events(seen), "ws_message").size() >= 3; }));
	EXPECT_TRUE(Select(a.Events(seen), "ws_upgrade").empty());

	// A new URL closes the live connection and connects to the new service at once. The tokens
	// are the first service's, so the new one refuses them; what matters is that it is asked.
	ASSERT_TRUE(m.UpdateSettings(b.Url(), base.desktop_google_client_id, "", "", "", 50000, 50100, false, &error));
	ASSERT_TRUE(b.WaitFor([](const json &ev) { return !Select(ev, "ws_upgrade").empty(); }));
	ASSERT_TRUE(a.WaitFor([&](const json &) { return !Select(a.Events(seen), "ws_closed").empty(); }));
	EXPECT_EQ(Select(b.Events(), "ws_upgrade")[0]["authorization"], "Bearer " + base.access_token);
}

TEST(ManagerLifecycle, AFailedSaveIsReportedButTheNewValuesStayInMemory)
{
	ControlPlaneFixture cp;
	ASSERT_TRUE(cp.ok());
	auto &m = relmux::RelMuxServiceManager::Instance();
	// The vault's own path is a folder: loading finds no file, saving cannot replace it.
	const std::string path = FreshVaultPath("lifecycle-folder");
	fs::create_directories(path);
	m.SetWorkerTimingsForTesting(FastTimings());
	m.Initialize(path);
	std::string error;
	EXPECT_FALSE(m.UpdateSettings(cp.Url(), "client", "", "", "", 40000, 40010, false, &error));
	EXPECT_FALSE(error.empty());
	EXPECT_EQ(m.GetSettings().udp_port_min, 40000);
	EXPECT_EQ(m.GetSettings().control_plane_url, cp.Url());
	m.Shutdown();
}
