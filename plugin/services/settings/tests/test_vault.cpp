/*
 * Exercises the settings vault end to end: save and load round trips with file modes, the exact
 * serialized text, the rules applied when a record is parsed, whole-record failure on type errors,
 * size limits, vaults encrypted under another key, a crash between writing and renaming, and
 * failed saves. Each test works in its own temporary folder, and with the session bus variables
 * removed the key is kept in a file next to the vault.
 */
#include "services/settings/vault.hpp"
#include "services/settings/vault_codec.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

// Lets a forked child die exactly between writing the new vault and renaming it into place.
static volatile sig_atomic_t g_die_before_rename = 0;

// Replaces the C library's rename in this test binary; with the flag set the process kills itself
// before moving anything, otherwise it moves the file through renameat relative to the current
// directory.
extern "C" int rename(const char *from, const char *to) noexcept
{
	if (g_die_before_rename)
		raise(SIGKILL);
	return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace {

using namespace relmux;
namespace fs = std::filesystem;
using nlohmann::json;

std::string ReadFile(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	// Reads the whole file as raw bytes; a missing file gives an empty string.
	return std::string((std::istreambuf_iterator<char>(in)), {});
}

void WriteFile(const fs::path &p, const std::string &bytes)
{
	// Truncates first, so the file holds exactly these bytes afterwards.
	std::ofstream out(p, std::ios::binary | std::ios::trunc);
	out << bytes;
}

class Vault : public ::testing::Test {
protected:
	void SetUp() override
	{
		// No keyring in tests: the key lives in a file beside the vault.
		unsetenv("DBUS_SESSION_BUS_ADDRESS");
		unsetenv("XDG_RUNTIME_DIR");
		// Process id and test name keep folders apart across parallel runs; removing first clears
		// anything a crashed run left.
		root_ = fs::temp_directory_path() / ("norvane-vault-" + std::to_string(getpid()) + "-" +
						     ::testing::UnitTest::GetInstance()->current_test_info()->name());
		fs::remove_all(root_);
		fs::create_directories(root_);
	}
	void TearDown() override { fs::remove_all(root_); }

	// A record with every field away from its default.
	static ServiceSettings Full()
	{
		ServiceSettings s;
		s.device_id = "norvane-pc-6f1c2a8e-0000-4000-8000-000000000001";
		// Quote, backslash, newline, tab and a control byte exercise the escaping in the
		// serialized text.
		s.access_token = "acc\"ess\\tok\nen\t\x01";
		s.refresh_token = "refresh-\xe2\x82\xac-token";
		s.google_sub = "1234567890";
		s.email = "us\xc3\xa9r@example.org";
		s.display_name = "Zo\xc3\xab \xf0\x9f\x8e\xa5 Doe";
		s.custom_turn_url = "turn:turn.example.org:3478?transport=udp";
		s.custom_turn_username = "turn-user";
		s.custom_turn_credential = "turn-secret";
		// Minimum above maximum, so the round trip cannot depend on any ordering of the ports.
		s.udp_port_min = 40000;
		s.udp_port_max = 39999;
		s.enable_upnp = true;
		s.stun_urls = {"stun:a.example.org:3478", "stun:b.example.org:19302"};
		return s;
	}

	fs::path root_;
};

bool AllOf(const std::string &s, const char *allowed)
{
	// An empty string fails, so a missing part cannot pass as a valid one.
	return !s.empty() && s.find_first_not_of(allowed) == std::string::npos;
}

TEST_F(Vault, BuiltinsHaveTheirForms)
{
	const char *host_chars = "abcdefghijklmnopqrstuvwxyz0123456789-.";
	ServiceSettings s;
	// https://service.account.hosting-domain, nothing after the host.
	ASSERT_EQ(s.control_plane_url.rfind("https://", 0), 0u);
	std::string host = s.control_plane_url.substr(8);
	EXPECT_TRUE(AllOf(host, host_chars)) << host;
	EXPECT_GE(std::count(host.begin(), host.end(), '.'), 2) << host;
	// project-number "-" 32 lower-case letters and digits, then Google's suffix.
	const std::string suffix = ".apps.googleusercontent.com";
	const std::string &cid = s.desktop_google_client_id;
	size_t dash = cid.find('-');
	ASSERT_NE(dash, std::string::npos);
	EXPECT_TRUE(AllOf(cid.substr(0, dash), "0123456789")) << cid;
	// Prefix digits, dash, 32 characters and the suffix account for the whole length.
	EXPECT_EQ(cid.size(), dash + 1 + 32 + suffix.size()) << cid;
	EXPECT_TRUE(AllOf(cid.substr(dash + 1, 32), "abcdefghijklmnopqrstuvwxyz0123456789")) << cid;
	EXPECT_EQ(cid.substr(dash + 33), suffix);
	ASSERT_EQ(s.stun_urls.size(), 1u);
	const std::string &stun = s.stun_urls[0];
	ASSERT_GT(stun.size(), 10u);
	EXPECT_EQ(stun.rfind("stun:", 0), 0u);
	EXPECT_EQ(stun.substr(stun.size() - 5), ":3478");
	// Drops the 5 characters of "stun:" in front and the 5 of ":3478" behind, leaving the host.
	EXPECT_TRUE(AllOf(stun.substr(5, stun.size() - 10), host_chars)) << stun;
	EXPECT_EQ(s.udp_port_min, 50000);
	EXPECT_EQ(s.udp_port_max, 50100);
	EXPECT_FALSE(s.enable_upnp);
	EXPECT_EQ(s.device_id + s.access_token + s.refresh_token + s.google_sub + s.email + s.display_name +
		      s.custom_turn_url + s.custom_turn_username + s.custom_turn_credential,
		  "");
}

TEST_F(Vault, DefaultPathFollowsTheRoamingFolder)
{
	std::string xdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
	std::string home = getenv("HOME") ? getenv("HOME") : "";
	setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
	// The configuration folder comes first, then HOME with ".config", then the current folder.
	EXPECT_EQ(DefaultVaultPath(), "/x/cfg/Norvane/VivorovOdu/secrets.dpapi");
	unsetenv("XDG_CONFIG_HOME");
	setenv("HOME", "/home/u", 1);
	EXPECT_EQ(DefaultVaultPath(), "/home/u/.config/Norvane/VivorovOdu/secrets.dpapi");
	unsetenv("HOME");
	EXPECT_EQ(DefaultVaultPath(), "./Norvane/VivorovOdu/secrets.dpapi");
	// Puts back the environment other tests read.
	setenv("HOME", home.c_str(), 1);
	if (!xdg.empty())
		setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
}

TEST_F(Vault, EveryFieldRoundTripsIntoAFolderThatDoesNotExistYet)
{
	fs::path dir = root_ / "a" / "b" / "Norvane" / "VivorovOdu";
	std::string path = (dir / "secrets.dpapi").string();
	ServiceSettings saved = Full();
	std::string error = "untouched";
	ASSERT_TRUE(SaveVault(saved, path, &error));
	// A successful save leaves the error text as it was.
	EXPECT_EQ(error, "untouched");
	EXPECT_FALSE(fs::exists(path + ".tmp"));

	ServiceSettings loaded;
	// A field set beforehand shows the load replaces the record rather than merging into it.
	loaded.email = "something else";
	ASSERT_TRUE(LoadVault(&loaded, path, &error)) << error;
	EXPECT_EQ(error, "untouched");
	EXPECT_TRUE(loaded == saved);

	// Only the user can read the key and enter the new folders; nothing is stored in clear.
	EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
	EXPECT_EQ(fs::status(root_ / "a").permissions() & fs::perms::all, fs::perms::owner_all);
	EXPECT_EQ(fs::status(dir / "vault.key").permissions() & fs::perms::all,
		  fs::perms::owner_read | fs::perms::owner_write);
	EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
	std::string bytes = ReadFile(path);
	// Neither secret appears in the file's bytes.
	EXPECT_EQ(bytes.find("turn-secret"), std::string::npos);
	EXPECT_EQ(bytes.find("refresh"), std::string::npos);

	// A second save replaces the first whole.
	ServiceSettings second;
	ASSERT_TRUE(SaveVault(second, path, nullptr));
	ASSERT_TRUE(LoadVault(&loaded, path, nullptr));
	EXPECT_TRUE(loaded == second);
}

TEST_F(Vault, PlaintextIsCompactSortedRawUtf8)
{
	std::string text = SerializeSettings(ServiceSettings());
	// No whitespace at all: the text is compact.
	EXPECT_EQ(text.find_first_of(" \n\r\t"), std::string::npos);
	ServiceSettings d;
	// Keys in sorted order and every field present, even when empty.
	std::string expected =
	    "{\"access_token\":\"\",\"control_plane_url\":\"" + d.control_plane_url +
	    "\",\"custom_turn_credential\":\"\",\"custom_turn_url\":\"\",\"custom_turn_username\":\"\","
	    "\"desktop_google_client_id\":\"" +
	    d.desktop_google_client_id +
	    "\",\"device_id\":\"\",\"display_name\":\"\",\"email\":\"\",\"enable_upnp\":false,"
	    "\"google_sub\":\"\",\"refresh_token\":\"\",\"stun_urls\":[\"" +
	    d.stun_urls[0] + "\"],\"udp_port_max\":50100,\"udp_port_min\":50000}";
	EXPECT_EQ(text, expected);

	ServiceSettings f = Full();
	text = SerializeSettings(f);
	EXPECT_NE(text.find("\"display_name\":\"Zo\xc3\xab \xf0\x9f\x8e\xa5 Doe\""), std::string::npos) << text;
	EXPECT_NE(text.find(R"("access_token":"acc\"ess\\tok\nen\t\u0001")"), std::string::npos) << text;
	EXPECT_NE(text.find(R"("enable_upnp":true)"), std::string::npos);
	EXPECT_NE(text.find(R"("udp_port_max":39999,"udp_port_min":40000})"), std::string::npos);

	// Invalid UTF-8 cannot be written; the save reports the library's text.
	f.email = "\xff";
	std::string error;
	// The serializer throws on the invalid byte and no file is made at the target.
	EXPECT_FALSE(SaveVault(f, (root_ / "v").string(), &error));
	EXPECT_NE(error.find("[json.exception.type_error.316]"), std::string::npos) << error;
	EXPECT_FALSE(fs::exists(root_ / "v"));
}

// The builtin URL's service name (first label) and hosting domain (after the second label).
void BuiltinParts(std::string *service, std::string *domain)
{
	// Example: a host "svc.acct.example.org" gives service "svc" and domain "example.org".
	std::string host = std::string(kBuiltinControlPlaneUrl).substr(8);
	size_t first = host.find('.');
	*service = host.substr(0, first);
	*domain = host.substr(host.find('.', first + 1) + 1);
}

TEST_F(Vault, AcceptanceAndMigrationRules)
{
	std::string service, domain;
	BuiltinParts(&service, &domain);
	const std::string url = kBuiltinControlPlaneUrl;
	const std::string cid = kBuiltinDesktopClientId;
	const std::string prefix = cid.substr(0, cid.find('-') + 1);
	const std::string client_part = cid.substr(prefix.size(), 32);
	const std::string stun = kBuiltinStunUrl;
	struct Case {
		std::string name;
		json doc;
		std::string url, cid;
		uint16_t pmin = 50000, pmax = 50100;
		bool upnp = false;
		std::vector<std::string> stun_urls;
	} cases[] = {
	    {"empty object", json::object(), url, cid, 50000, 50100, false, {stun}},
	    {"http url", {{"control_plane_url", "http://cp.example.org"}}, url, cid},
	    {"empty url", {{"control_plane_url", ""}}, url, cid},
	    {"https elsewhere", {{"control_plane_url", "https://cp.example.org/"}}, "https://cp.example.org/", cid},
	    {"HTTPS upper case", {{"control_plane_url", "HTTPS://cp.example.org"}}, url, cid},
	    {"hosting domain without service", {{"control_plane_url", "https://other.acct." + domain}}, url, cid},
	    {"hosting domain with service",
	     {{"control_plane_url", "https://" + service + ".acct2." + domain + "/"}},
	     "https://" + service + ".acct2." + domain + "/",
	     cid},
	    {"service name anywhere",
	     {{"control_plane_url", "https://x." + domain + "/" + service}},
	     "https://x." + domain + "/" + service,
	     cid},
	    {"client of another project",
	     {{"desktop_google_client_id", "99-abc.apps.googleusercontent.com"}},
	     url,
	     "99-abc.apps.googleusercontent.com"},
	    {"client of the builtin project",
	     {{"desktop_google_client_id", prefix + std::string(32, 'z') + ".apps.googleusercontent.com"}},
	     url,
	     cid},
	    {"client shorter than the prefix", {{"desktop_google_client_id", "0"}}, url, "0"},
	    {"client containing the client part",
	     {{"desktop_google_client_id", prefix + client_part + "-x"}},
	     url,
	     prefix + client_part + "-x"},
	    {"empty client", {{"desktop_google_client_id", ""}}, url, cid},
	    {"ports and upnp",
	     {{"udp_port_min", 60000}, {"udp_port_max", 1000}, {"enable_upnp", true}},
	     url,
	     cid,
	     60000,
	     1000,
	     true,
	     {stun}},
	    {"ports cut to 16 bits", {{"udp_port_min", 65536 + 7}, {"udp_port_max", -1}}, url, cid, 7, 65535},
	    {"ports as booleans and floats", {{"udp_port_min", true}, {"udp_port_max", 1234.9}}, url, cid, 1, 1234},
	    {"stun empty array", {{"stun_urls", json::array()}}, url, cid, 50000, 50100, false, {stun}},
	    {"stun only non-strings", {{"stun_urls", {1, nullptr, false}}}, url, cid, 50000, 50100, false, {stun}},
	    {"stun a number and a string",
	     {{"stun_urls", {5, "stun:x:1"}}},
	     url,
	     cid,
	     50000,
	     50100,
	     false,
	     {"stun:x:1"}},
	    {"stun not an array", {{"stun_urls", "stun:x:1"}}, url, cid, 50000, 50100, false, {stun}},
	    {"unknown keys", {{"future", {{"a", 1}}}}, url, cid, 50000, 50100, false, {stun}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// An omitted list in a case stands for the built-in one.
		if (c.stun_urls.empty())
			c.stun_urls = {stun};
		// Starting from the full record shows that absent fields are reset, not kept.
		ServiceSettings s = Full();
		std::string error = "untouched";
		ASSERT_TRUE(ParseSettings(c.doc.dump(), &s, &error));
		EXPECT_EQ(error, "untouched");
		EXPECT_EQ(s.control_plane_url, c.url);
		EXPECT_EQ(s.desktop_google_client_id, c.cid);
		EXPECT_EQ(s.udp_port_min, c.pmin);
		EXPECT_EQ(s.udp_port_max, c.pmax);
		EXPECT_EQ(s.enable_upnp, c.upnp);
		EXPECT_EQ(s.stun_urls, c.stun_urls);
		EXPECT_EQ(s.email, ""); // every absent string is empty, not kept from before
		EXPECT_EQ(s.custom_turn_credential, "");
	}
}

TEST_F(Vault, RulesApplyWhenLoadingAFile)
{
	std::string path = (root_ / "secrets.dpapi").string();
	ServiceSettings s = Full();
	// These values would be refused, and the load rather than the save applies the rules.
	s.control_plane_url = "http://downgraded.example.org";
	s.desktop_google_client_id = "";
	ASSERT_TRUE(SaveVault(s, path, nullptr));
	ServiceSettings loaded;
	ASSERT_TRUE(LoadVault(&loaded, path, nullptr));
	EXPECT_EQ(loaded.control_plane_url, kBuiltinControlPlaneUrl);
	EXPECT_EQ(loaded.desktop_google_client_id, kBuiltinDesktopClientId);
	EXPECT_EQ(loaded.refresh_token, s.refresh_token);
}

TEST_F(Vault, TypeErrorsFailWholeWithTheLibraryText)
{
	struct Case {
		std::string text, error_prefix;
	} cases[] = {
	    {R"({"udp_port_min":"50000"})", "[json.exception.type_error.302] type must be number, but is string"},
	    {R"({"enable_upnp":1})", "[json.exception.type_error.302] type must be boolean, but is number"},
	    {R"({"email":null})", "[json.exception.type_error.302] type must be string, but is null"},
	    {R"({"device_id":5})", "[json.exception.type_error.302] type must be string, but is number"},
	    {R"({"stun_urls":[],"udp_port_max":[1]})",
	     "[json.exception.type_error.302] type must be number, but is array"},
	    {R"([1,2])", "[json.exception.type_error.306] cannot use value() with array"},
	    {R"("text")", "[json.exception.type_error.306] cannot use value() with string"},
	    {R"({"email":"a"} trailing)", "[json.exception.parse_error.101]"},
	    {R"({/* no comments */})", "[json.exception.parse_error.101]"},
	    {"", "[json.exception.parse_error.101]"},
	    {"{\"email\":\"\xff\"}", "[json.exception.parse_error.101]"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		ServiceSettings s = Full();
		std::string error;
		EXPECT_FALSE(ParseSettings(c.text, &s, &error));
		EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
		// A failed parse leaves every field as it was.
		EXPECT_TRUE(s == Full());
	}
	// Without a record to fill, parsing fails even for valid text.
	EXPECT_FALSE(ParseSettings("{}", nullptr, nullptr));
}

TEST_F(Vault, MissingVaultKeepsTheRecord)
{
	ServiceSettings s = Full();
	std::string error = "untouched";
	// A vault that does not exist counts as success and leaves record and error unchanged.
	EXPECT_TRUE(LoadVault(&s, (root_ / "none" / "secrets.dpapi").string(), &error));
	EXPECT_EQ(error, "untouched");
	EXPECT_TRUE(s == Full());
	// With no record given the load fails without setting the error text.
	EXPECT_FALSE(LoadVault(nullptr, (root_ / "none").string(), &error));
	EXPECT_EQ(error, "untouched");
}

TEST_F(Vault, SizeBounds)
{
	std::string path = (root_ / "secrets.dpapi").string();
	// The key must exist so that the 4 MiB case gets as far as decryption.
	ASSERT_TRUE(SaveVault(ServiceSettings(), path, nullptr)); // makes the key
	for (size_t size : {size_t(0), size_t(4 * 1024 * 1024 + 1), size_t(6 * 1024 * 1024)}) {
		SCOPED_TRACE(size);
		WriteFile(path, std::string(size, 'x'));
		ServiceSettings s = Full();
		std::string error = "untouched";
		EXPECT_FALSE(LoadVault(&s, path, &error));
		// Empty and oversized files are refused before decryption, with no error text.
		EXPECT_EQ(error, "untouched");
		EXPECT_TRUE(s == Full());
	}
	// Exactly 4 MiB is read, and fails only on decryption.
	WriteFile(path, std::string(4 * 1024 * 1024, 'x'));
	std::string error;
	ServiceSettings s = Full();
	EXPECT_FALSE(LoadVault(&s, path, &error));
	EXPECT_EQ(error, "Vault decryption failed (err=74)");
}

TEST_F(Vault, AnotherUsersVaultFailsAndChangesNothing)
{
	// Two users: each folder holds its own key. A vault moved from one to the other cannot be
	// opened, and neither the record nor any file changes.
	fs::create_directories(root_ / "alice");
	fs::create_directories(root_ / "bob");
	std::string alice = (root_ / "alice" / "secrets.dpapi").string();
	std::string bob = (root_ / "bob" / "secrets.dpapi").string();
	ASSERT_TRUE(SaveVault(Full(), alice, nullptr));
	ASSERT_TRUE(SaveVault(ServiceSettings(), bob, nullptr));
	// Each folder made its own key, so the copied vault meets the wrong one.
	ASSERT_NE(ReadFile(root_ / "alice" / "vault.key"), ReadFile(root_ / "bob" / "vault.key"));
	fs::copy_file(alice, bob, fs::copy_options::overwrite_existing);
	std::string vault_before = ReadFile(bob);
	std::string key_before = ReadFile(root_ / "bob" / "vault.key");

	ServiceSettings s;
	s.email = "bob@example.org";
	ServiceSettings before = s;
	std::string error;
	EXPECT_FALSE(LoadVault(&s, bob, &error));
	EXPECT_EQ(error, "Vault decryption failed (err=74)");
	EXPECT_TRUE(s == before);
	EXPECT_EQ(ReadFile(bob), vault_before);
	EXPECT_EQ(ReadFile(root_ / "bob" / "vault.key"), key_before);

	// A damaged vault fails the same way.
	std::string damaged = ReadFile(alice);
	// Flipping one bit in the middle is enough to fail decryption.
	damaged[damaged.size() / 2] ^= 0x01;
	WriteFile(alice, damaged);
	error.clear();
	EXPECT_FALSE(LoadVault(&s, alice, &error));
	EXPECT_EQ(error, "Vault decryption failed (err=74)");

	// A vault whose key is gone: the key file's open error.
	fs::remove(root_ / "bob" / "vault.key");
	EXPECT_FALSE(LoadVault(&s, bob, &error));
	// The load reports the failure to open the missing key file.
	EXPECT_EQ(error, "Vault decryption failed (err=2)");
	EXPECT_FALSE(fs::exists(root_ / "bob" / "vault.key")); // loading never makes a key
	EXPECT_TRUE(s == before);
}

TEST_F(Vault, KilledBetweenWriteAndRenameLeavesTheOldVault)
{
	std::string path = (root_ / "secrets.dpapi").string();
	ServiceSettings old_record = Full();
	ASSERT_TRUE(SaveVault(old_record, path, nullptr));

	pid_t child = fork();
	ASSERT_GE(child, 0);
	// Only the child sets the flag, so its save dies inside rename and the parent's state is
	// untouched.
	if (child == 0) {
		g_die_before_rename = 1;
		ServiceSettings next;
		next.email = "new@example.org";
		SaveVault(next, path, nullptr);
		_exit(0); // not reached
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	// The child must have died from the signal, not returned from the save.
	ASSERT_TRUE(WIFSIGNALED(status));
	EXPECT_EQ(WTERMSIG(status), SIGKILL);

	// The new vault was written completely beside the old one, which is still what loads.
	EXPECT_TRUE(fs::exists(path + ".tmp"));
	ServiceSettings loaded;
	std::string error;
	ASSERT_TRUE(LoadVault(&loaded, path, &error)) << error;
	EXPECT_TRUE(loaded == old_record);
	ServiceSettings from_tmp;
	ASSERT_TRUE(LoadVault(&from_tmp, path + ".tmp", &error)) << error;
	EXPECT_EQ(from_tmp.email, "new@example.org");

	// The next save overwrites the left-over temporary file.
	ServiceSettings third;
	third.display_name = "third";
	// A save with a leftover temporary file succeeds and leaves no temporary file.
	ASSERT_TRUE(SaveVault(third, path, &error)) << error;
	EXPECT_FALSE(fs::exists(path + ".tmp"));
	ASSERT_TRUE(LoadVault(&loaded, path, &error));
	EXPECT_EQ(loaded.display_name, "third");
}

TEST_F(Vault, SaveFailuresLeaveTheVaultAlone)
{
	// The vault's name is taken by a folder: the rename fails and the temporary file goes.
	fs::path folder = root_ / "secrets.dpapi";
	// A folder with content cannot be replaced by a file, so rename fails with EISDIR.
	fs::create_directories(folder / "inside");
	std::string error;
	EXPECT_FALSE(SaveVault(Full(), folder.string(), &error));
	EXPECT_EQ(error, "rename failed (err=" + std::to_string(EISDIR) + ")");
	// After a failed rename the temporary file is removed and the folder stays as it was.
	EXPECT_FALSE(fs::exists(folder.string() + ".tmp"));
	EXPECT_TRUE(fs::is_directory(folder / "inside"));

	// The temporary file cannot be made: its name is a folder.
	std::string path = (root_ / "v2").string();
	ASSERT_TRUE(SaveVault(Full(), path, nullptr));
	std::string before = ReadFile(path);
	// With a folder at the temporary name the file cannot be opened, and the existing vault is
	// unchanged.
	fs::create_directories(path + ".tmp");
	EXPECT_FALSE(SaveVault(ServiceSettings(), path, &error));
	EXPECT_EQ(error, "Failed opening temporary vault file");
	EXPECT_EQ(ReadFile(path), before);

	// The folder cannot be made: a file stands where it should be. No key can be stored there.
	WriteFile(root_ / "file", "x");
	EXPECT_FALSE(SaveVault(Full(), (root_ / "file" / "secrets.dpapi").string(), &error));
	// A plain file where a folder is needed means no key can be stored, and this shows up as an
	// encryption failure carrying ENOTDIR.
	EXPECT_EQ(error, "Vault encryption failed (err=" + std::to_string(ENOTDIR) + ")");
}

} // namespace
