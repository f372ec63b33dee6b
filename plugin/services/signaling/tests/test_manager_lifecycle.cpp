#include "manager_support.hpp"
#include "services/account/google_sign_in.hpp"
#include "services/settings/vault.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// A loopback listener that never accepts: the kernel completes TCP, then nothing answers the
// TLS hello or the upgrade request.
struct SilentListener {
	int fd = -1;
	int port = 0;
	SilentListener()
	{
		fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(a);
		if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && listen(fd, 8) == 0 &&
		    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
			port = ntohs(a.sin_port);
	}
	~SilentListener() { close(fd); }
	// True once a connection waits in the queue, i.e. the client is past TCP.
	bool WaitForClient(std::chrono::milliseconds limit) const
	{
		pollfd p{fd, POLLIN, 0};
		return poll(&p, 1, static_cast<int>(limit.count())) == 1;
	}
};

} // namespace

// Unloading while the control plane does not answer: the worker is inside a connect that would
// take its steps' full time-outs, and Shutdown must end it at once.
TEST(ManagerLifecycle, ShutdownEndsAConnectThatGetsNoAnswer)
{
	SilentListener silent;
	ASSERT_GT(silent.port, 0);
	// Inside this test's own network namespace: an address behind a link that drops everything.
	// Inside this test's own network namespace: frames to 198.51.100.2 leave through a link whose
	// far end takes nobody's address, so they vanish.
	ASSERT_EQ(std::system("ip link add norvane-drop type veth peer name norvane-sink && "
			      "ip addr add 198.51.100.1/24 dev norvane-drop && ip link set norvane-sink up && "
			      "ip link set norvane-drop up && ip neigh replace 198.51.100.2 lladdr 02:00:00:00:00:02 "
			      "dev norvane-drop nud permanent"),
		  0);
	struct Case {
		const char *name;
		std::string url;
		bool past_tcp; // the listener sees the client
	} cases[] = {
	    {"TLS never answered", "https://127.0.0.1:" + std::to_string(silent.port), true},
	    {"upgrade never answered", "http://127.0.0.1:" + std::to_string(silent.port), true},
	    {"TCP never answered", "http://198.51.100.2:8080", false},
	};
	auto &m = relmux::RelMuxServiceManager::Instance();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string path = FreshVaultPath(("lifecycle-silent-" + std::to_string(&c - cases)).c_str());
		relmux::ServiceSettings s;
		s.access_token = "access";
		s.refresh_token = "refresh";
		ASSERT_TRUE(relmux::SaveVault(s, path, nullptr));
		m.SetWorkerTimingsForTesting(FastTimings());
		m.Initialize(path);
		EXPECT_TRUE(m.WaitForVaultRead(std::chrono::seconds(20)));
		// The vault keeps only https addresses; the dialog's save takes any and reconnects.
		ASSERT_TRUE(m.UpdateSettings(c.url, s.desktop_google_client_id, "", "", "", 50000, 50100, false, nullptr));
		if (c.past_tcp)
			ASSERT_TRUE(silent.WaitForClient(20s));
		else
			std::this_thread::sleep_for(500ms); // the SYN goes out and is never answered
		const auto start = std::chrono::steady_clock::now();
		m.Shutdown();
		const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
		std::printf("[ figures ] %s: Shutdown took %lld ms\n", c.name, static_cast<long long>(took.count()));
		// Far below the 30 s a connect step may take, and generous for a loaded machine.
		EXPECT_LT(took, 10s);
		// Drain the queue so the next case is seen afresh.
		while (silent.WaitForClient(0ms)) {
			int fd = accept(silent.fd, nullptr, nullptr);
			if (fd < 0)
				break;
			close(fd);
		}
	}
}

TEST(ManagerLifecycle, InitializeOnceMintsIdsAndKeepsTheDeviceId)
{
	auto &m = relmux::RelMuxServiceManager::Instance();
	const std::string path = FreshVaultPath("lifecycle-once");
	relmux::SaveVault(relmux::ServiceSettings{}, path, nullptr);

	m.Initialize(path);

	EXPECT_TRUE(m.WaitForVaultRead(std::chrono::seconds(20)));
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
	EXPECT_TRUE(m.WaitForVaultRead(std::chrono::seconds(20)));
	EXPECT_EQ(m.GetReceiverInstanceId(), instance);
	EXPECT_EQ(m.GetSettings().email, "");

	// After Shutdown (twice: unload, then the exit-time destructor) a new Initialize reloads the
	// vault, keeps the stored device id and names a new receiver instance.
	m.Shutdown();
	m.Shutdown();
	m.Initialize(path);
	EXPECT_TRUE(m.WaitForVaultRead(std::chrono::seconds(20)));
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
	EXPECT_TRUE(m.WaitForVaultRead(std::chrono::seconds(20)));
	m.Shutdown();
	{
		std::ofstream out(path, std::ios::binary | std::ios::trunc);
		out << "not a vault at all";
	}
	m.Initialize(path);
	EXPECT_TRUE(m.WaitForVaultRead(std::chrono::seconds(20)));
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
	EXPECT_TRUE(m.WaitForVaultRead(std::chrono::seconds(20)));
	EXPECT_NE(m.GetSettings().device_id, "norvane-pc-kept");
	fs::rename(key + ".away", key);

	std::string error;
	EXPECT_FALSE(m.UpdateSettings("https://cp.example.org", "client", "", "", "", 40000, 40010, false, &error));
	EXPECT_EQ(error.rfind("Vault encryption failed (err=", 0), 0u) << error;
	EXPECT_TRUE(ReadFile(path) == bytes) << "the vault was rewritten";
	m.Shutdown();

	// The next start reads it whole.
	m.Initialize(path);
	EXPECT_TRUE(m.WaitForVaultRead(std::chrono::seconds(20)));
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
	EXPECT_TRUE(m.WaitForVaultRead(std::chrono::seconds(20)));
	std::string error;
	EXPECT_FALSE(m.UpdateSettings(cp.Url(), "client", "", "", "", 40000, 40010, false, &error));
	EXPECT_FALSE(error.empty());
	EXPECT_EQ(m.GetSettings().udp_port_min, 40000);
	EXPECT_EQ(m.GetSettings().control_plane_url, cp.Url());
	m.Shutdown();
}
