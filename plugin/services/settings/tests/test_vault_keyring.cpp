// The vault against a desktop keyring that is there, absent, or fails a call: a private D-Bus
// session bus, with or without the stand-in Secret Service on it.
#include "services/settings/vault.hpp"
#include "services/signaling/service_manager.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace relmux;
namespace fs = std::filesystem;

std::string ReadFile(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Starts `argv` with its standard output on a pipe and returns the first line it prints.
pid_t Spawn(const std::vector<std::string> &args, std::string *first_line)
{
	int fds[2];
	if (pipe(fds) != 0)
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(fds[1], 1);
		close(fds[0]);
		close(fds[1]);
		std::vector<char *> argv;
		for (const auto &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(argv[0], argv.data());
		_exit(127);
	}
	close(fds[1]);
	first_line->clear();
	char c;
	while (read(fds[0], &c, 1) == 1 && c != '\n')
		first_line->push_back(c);
	close(fds[0]);
	return pid;
}

void Stop(pid_t *pid)
{
	if (*pid > 0) {
		kill(*pid, SIGTERM);
		waitpid(*pid, nullptr, 0);
	}
	*pid = -1;
}

class VaultKeyring : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		bus_dir_ = fs::temp_directory_path() / ("norvane-keyring-bus-" + std::to_string(getpid()));
		fs::remove_all(bus_dir_);
		fs::create_directories(bus_dir_);
		// No service directories: nothing on this bus starts unless a test starts it.
		std::ofstream(bus_dir_ / "bus.conf")
		    << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
		       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
		       "<busconfig><type>session</type><listen>unix:path="
		    << (bus_dir_ / "bus").string()
		    << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
		       "<allow eavesdrop=\"true\"/>"
		       "<allow own=\"*\"/></policy></busconfig>\n";
		std::string address;
		bus_pid_ = Spawn({"/usr/bin/dbus-daemon", "--nofork", "--print-address=1",
				  "--config-file=" + (bus_dir_ / "bus.conf").string()},
				 &address);
		ASSERT_GT(bus_pid_, 0);
		ASSERT_FALSE(address.empty());
		setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
	}
	static void TearDownTestSuite()
	{
		Stop(&bus_pid_);
		fs::remove_all(bus_dir_);
	}

	void SetUp() override
	{
		root_ = bus_dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
		fs::create_directories(root_ / "control");
		vault_ = (root_ / "vault" / "secrets.dpapi").string();
	}
	void TearDown() override { StopKeyring(); }

	void StartKeyring()
	{
		std::string line;
		keyring_pid_ = Spawn({"/usr/bin/python3", std::string(NORVANE_SOURCE_DIR_FOR_TESTS) +
								 "/plugin/services/settings/tests/stand_in_secret_service.py",
				      (root_ / "control").string()},
				     &line);
		ASSERT_EQ(line, "ready");
	}
	void StopKeyring() { Stop(&keyring_pid_); }
	// The keyring's next call fails, as one that times out does.
	void FailNextKeyringCall() { std::ofstream(root_ / "control" / "fail") << "1"; }
	bool KeyringFailurePending() const { return fs::exists(root_ / "control" / "fail"); }
	// The keyring's searches answer after `seconds` ("never": not at all) until cleared.
	void DelayKeyring(const std::string &seconds) { std::ofstream(root_ / "control" / "delay") << seconds; }
	void AnswerKeyringAtOnce() { fs::remove(root_ / "control" / "delay"); }
	size_t KeyringSearches() const
	{
		const std::string text = ReadFile(root_ / "control" / "searches");
		size_t n = 0;
		for (size_t at = text.find("search"); at != std::string::npos; at = text.find("search", at + 1))
			n++;
		return n;
	}

	static ServiceSettings Record(const std::string &tag)
	{
		ServiceSettings s;
		s.device_id = "norvane-pc-" + tag;
		s.refresh_token = "refresh-" + tag;
		s.custom_turn_credential = "turn-" + tag;
		return s;
	}

	static inline fs::path bus_dir_;
	static inline pid_t bus_pid_ = -1;
	fs::path root_;
	std::string vault_;
	pid_t keyring_pid_ = -1;
};

TEST_F(VaultKeyring, OneFailedKeyringCallNeverCostsTheVault)
{
	StartKeyring();
	ASSERT_TRUE(SaveVault(Record("first"), vault_, nullptr));
	const fs::path key_file = fs::path(vault_).parent_path() / "vault.key";
	ASSERT_FALSE(fs::exists(key_file)) << "the key belongs in the answering keyring";
	const std::string bytes = ReadFile(vault_);

	// A save while the keyring fails: refused, the vault and its key stay as they were.
	FailNextKeyringCall();
	std::string error;
	EXPECT_FALSE(SaveVault(Record("second"), vault_, &error));
	EXPECT_FALSE(KeyringFailurePending()) << "the keyring was never asked";
	EXPECT_EQ(error.rfind("Vault encryption failed (err=", 0), 0u) << error;
	EXPECT_FALSE(fs::exists(key_file));
	EXPECT_TRUE(ReadFile(vault_) == bytes) << "the vault was rewritten";

	// A load while it fails: refused, nothing changes.
	FailNextKeyringCall();
	ServiceSettings loaded;
	EXPECT_FALSE(LoadVault(&loaded, vault_, &error));
	EXPECT_EQ(error.rfind("Vault decryption failed (err=", 0), 0u) << error;
	EXPECT_FALSE(fs::exists(key_file));

	// Once the keyring answers again everything is there.
	ASSERT_TRUE(LoadVault(&loaded, vault_, &error)) << error;
	EXPECT_TRUE(loaded == Record("first"));
	ASSERT_TRUE(SaveVault(Record("third"), vault_, &error)) << error;
	ASSERT_TRUE(LoadVault(&loaded, vault_, &error)) << error;
	EXPECT_TRUE(loaded == Record("third"));
	EXPECT_FALSE(fs::exists(key_file));
}

TEST_F(VaultKeyring, WithoutASecretServiceTheKeyLivesInAFileBesideTheVault)
{
	std::string error;
	ASSERT_TRUE(SaveVault(Record("first"), vault_, &error)) << error;
	EXPECT_TRUE(fs::exists(fs::path(vault_).parent_path() / "vault.key"));
	ServiceSettings loaded;
	ASSERT_TRUE(LoadVault(&loaded, vault_, &error)) << error;
	EXPECT_TRUE(loaded == Record("first"));

	// A keyring that appears later does not take over from the file.
	StartKeyring();
	ASSERT_TRUE(LoadVault(&loaded, vault_, &error)) << error;
	EXPECT_TRUE(loaded == Record("first"));
}

TEST_F(VaultKeyring, AVaultWhoseKeyringIsGoneIsNeverReplaced)
{
	StartKeyring();
	ASSERT_TRUE(SaveVault(Record("first"), vault_, nullptr));
	const std::string bytes = ReadFile(vault_);
	StopKeyring();

	std::string error;
	EXPECT_FALSE(SaveVault(Record("second"), vault_, &error));
	EXPECT_EQ(error.rfind("Vault encryption failed (err=", 0), 0u) << error;
	EXPECT_TRUE(ReadFile(vault_) == bytes) << "the vault was rewritten";
	EXPECT_FALSE(fs::exists(fs::path(vault_).parent_path() / "vault.key"));

	StartKeyring();
	ServiceSettings loaded;
	ASSERT_TRUE(LoadVault(&loaded, vault_, &error)) << error;
	EXPECT_TRUE(loaded == Record("first"));
}

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start)
{
	return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The service manager's start while the keyring is slow, does not answer, or fails once: its
// callers (OBS's threads) never wait for the keyring, nothing is saved over the vault until it
// has been read, and then the account is there. Figures are printed, not asserted.
TEST_F(VaultKeyring, TheManagerStartsWithoutWaitingForTheKeyring)
{
	using namespace std::chrono_literals;
	StartKeyring();
	ServiceSettings kept = Record("kept");
	kept.control_plane_url.clear(); // the worker then waits for credentials, nothing is sent
	kept.email = "kept@example.org";
	// libsecret's connection may still name the service an earlier test stopped; a failed call
	// drops it, so the save below reaches this one.
	VaultKeyFound(vault_);
	ASSERT_TRUE(SaveVault(kept, vault_, nullptr));
	ASSERT_FALSE(fs::exists(fs::path(vault_).parent_path() / "vault.key")) << "the key belongs in the keyring";
	const std::string bytes = ReadFile(vault_);
	auto &m = RelMuxServiceManager::Instance();
	std::atomic<int> vault_waits{0};
	WorkerTimings timings;
	timings.vault_retry = 100ms;
	timings.on_wait = [&](const char *kind, int) {
		if (std::string(kind) == "vault")
			vault_waits++;
	};
	m.SetWorkerTimingsForTesting(timings);

	// A keyring that answers after 3 s.
	DelayKeyring("3");
	auto start = Clock::now();
	m.Initialize(vault_);
	const double initialize_ms = MsSince(start);
	auto t = Clock::now();
	const ServiceSettings early = m.GetSettings();
	const double get_ms = MsSince(t);
	ASSERT_FALSE(m.WaitForVaultRead(0ms)) << "Initialize returned only after the keyring answered";
	EXPECT_TRUE(early.device_id.empty()) << "a device id minted before the vault was read";
	// Every writer is refused until then: the dialog's save, the sign-in.
	std::string error;
	EXPECT_FALSE(m.UpdateSettings("https://cp.example.org", "client", "", "", "", 40000, 40010, false, &error));
	EXPECT_EQ(error, kVaultNotReadYet);
	error.clear();
	t = Clock::now();
	EXPECT_FALSE(m.SignIn(&error));
	const double sign_in_ms = MsSince(t);
	EXPECT_EQ(error, kVaultNotReadYet);
	EXPECT_TRUE(ReadFile(vault_) == bytes) << "the vault was rewritten before it was read";
	ASSERT_TRUE(m.WaitForVaultRead(30s));
	const double read_ms = MsSince(start);
	const ServiceSettings read = m.GetSettings();
	EXPECT_EQ(read.device_id, kept.device_id);
	EXPECT_EQ(read.email, "kept@example.org");
	EXPECT_EQ(read.refresh_token, kept.refresh_token);
	EXPECT_TRUE(ReadFile(vault_) == bytes);
	std::printf("[ figures ] keyring answering after 3 s: Initialize %.2f ms, GetSettings %.2f ms, refused "
		    "sign-in %.2f ms, vault read after %.0f ms\n",
		    initialize_ms, get_ms, sign_in_ms, read_ms);
	// Saves work from then on.
	ASSERT_TRUE(m.UpdateSettings("", "client", "", "", "", 40000, 40010, false, &error)) << error;
	ServiceSettings stored;
	ASSERT_TRUE(LoadVault(&stored, vault_, &error)) << error;
	EXPECT_EQ(stored.device_id, kept.device_id);
	EXPECT_EQ(stored.udp_port_min, 40000);
	m.Shutdown();
	const std::string saved = ReadFile(vault_);

	// A keyring that never answers: Shutdown ends the call instead of waiting out D-Bus's 25 s.
	DelayKeyring("never");
	const size_t searches = KeyringSearches();
	m.Initialize(vault_);
	for (int i = 0; i < 500 && KeyringSearches() == searches; ++i)
		std::this_thread::sleep_for(10ms);
	ASSERT_GT(KeyringSearches(), searches) << "the worker never asked the keyring";
	EXPECT_FALSE(m.WaitForVaultRead(500ms));
	EXPECT_FALSE(m.UpdateSettings("", "client", "", "", "", 41000, 41010, false, &error));
	start = Clock::now();
	m.Shutdown();
	const double shutdown_ms = MsSince(start);
	std::printf("[ figures ] keyring never answering: Shutdown %.1f ms\n", shutdown_ms);
	EXPECT_LT(shutdown_ms, 20000.0) << "Shutdown waited for D-Bus's time-out";
	EXPECT_TRUE(ReadFile(vault_) == saved) << "the vault was rewritten while unreadable";

	// A keyring call that fails is tried again, and the vault is then read.
	AnswerKeyringAtOnce();
	FailNextKeyringCall();
	vault_waits = 0;
	m.Initialize(vault_);
	ASSERT_TRUE(m.WaitForVaultRead(30s));
	EXPECT_GE(vault_waits.load(), 1);
	EXPECT_EQ(m.GetSettings().udp_port_min, 40000);
	m.Shutdown();
	EXPECT_TRUE(ReadFile(vault_) == saved);
}

// A save that waits for the keyring (a locked keyring's unlock prompt) holds no lock that OBS's
// threads take to read the settings, and a change made meanwhile is saved after it.
TEST_F(VaultKeyring, ASaveWaitingForTheKeyringHoldsNoReaderOfTheSettings)
{
	using namespace std::chrono_literals;
	StartKeyring();
	ServiceSettings kept = Record("kept");
	kept.control_plane_url.clear(); // the worker then waits for credentials, nothing is sent
	VaultKeyFound(vault_);
	ASSERT_TRUE(SaveVault(kept, vault_, nullptr));
	auto &m = RelMuxServiceManager::Instance();
	m.Initialize(vault_);
	ASSERT_TRUE(m.WaitForVaultRead(30s));

	DelayKeyring("hold");
	const size_t searches = KeyringSearches();
	bool saved = false;
	std::string error;
	std::thread dialog_save(
	    [&] { saved = m.UpdateSettings("", "client", "", "", "", 40000, 40010, false, &error); });
	for (int i = 0; i < 500 && KeyringSearches() == searches; ++i)
		std::this_thread::sleep_for(10ms);
	ASSERT_GT(KeyringSearches(), searches) << "the save never asked the keyring";
	auto read = std::async(std::launch::async, [&] { return m.GetSettings(); });
	const bool answered = read.wait_for(5s) == std::future_status::ready;
	std::thread sign_out([&] { m.SignOut(); });
	AnswerKeyringAtOnce();
	dialog_save.join();
	sign_out.join();
	EXPECT_TRUE(answered) << "reading the settings waited for the keyring";
	EXPECT_EQ(read.get().udp_port_min, 40000);
	EXPECT_TRUE(saved) << error;
	ServiceSettings stored;
	ASSERT_TRUE(LoadVault(&stored, vault_, &error)) << error;
	EXPECT_EQ(stored.udp_port_min, 40000);
	EXPECT_TRUE(stored.refresh_token.empty()) << "the sign-out's save was overwritten by the older one";
	EXPECT_EQ(stored.device_id, kept.device_id);
	m.Shutdown();
}

} // namespace
