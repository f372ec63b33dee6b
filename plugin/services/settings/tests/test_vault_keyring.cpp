// The vault against a desktop keyring that is there, absent, or fails a call: a private D-Bus
// session bus, with or without the stand-in Secret Service on it.
#include "services/settings/vault.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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

} // namespace
