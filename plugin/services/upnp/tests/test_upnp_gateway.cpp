// The port mapper against a UPnP gateway on a private LAN made by tests/upnp_gateway/run_lan.sh:
// Debian's miniupnpd (UpnpMiniupnpd), or the test gateway answering as a PPP-only router
// (UpnpPppGateway) or never answering (UpnpSilentGateway). Each ctest entry runs one suite.

#include "services/signaling/service_manager.hpp"
#include "services/upnp/upnp_port_mapper.hpp"
#include "services/upnp/upnp_text.hpp"
#include "services/settings/vault.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace relmux {
namespace {

constexpr char kIp[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr char kPpp[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";

std::string Env(const char *name)
{
	const char *value = std::getenv(name);
	return value ? value : "";
}

std::string HostIp()
{
	return Env("NORVANE_UPNP_HOST_IP");
}

std::string Tag(const std::string &xml, const std::string &name)
{
	size_t open = xml.find("<" + name + ">");
	if (open == std::string::npos) {
		return "";
	}
	open += name.size() + 2;
	size_t close = xml.find("</" + name + ">", open);
	return close == std::string::npos ? "" : xml.substr(open, close - open);
}

size_t Append(char *data, size_t size, size_t count, void *user)
{
	static_cast<std::string *>(user)->append(data, size * count);
	return size * count;
}

// One SOAP call of the test's own, to read back what the gateway holds.
std::pair<long, std::string> Soap(const std::string &control_url, const std::string &service, const std::string &action,
				  const std::string &arguments)
{
	const std::string body =
	    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
	    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
	    action + " xmlns:u=\"" + service + "\">" + arguments + "</u:" + action + "></s:Body></s:Envelope>";
	const std::string soap_action = "SOAPAction: \"" + service + "#" + action + "\"";
	std::string response;
	long status = 0;
	CURL *curl = curl_easy_init();
	curl_slist *headers = curl_slist_append(nullptr, "Content-Type: text/xml; charset=\"utf-8\"");
	headers = curl_slist_append(headers, soap_action.c_str());
	curl_easy_setopt(curl, CURLOPT_URL, control_url.c_str());
	curl_easy_setopt(curl, CURLOPT_PROXY, "");
	curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
	curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
	curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
	curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
	curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
	if (curl_easy_perform(curl) == CURLE_OK) {
		curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
	}
	curl_slist_free_all(headers);
	curl_easy_cleanup(curl);
	return {status, response};
}

struct Mapping {
	std::string protocol;
	std::string internal_port;
	std::string internal_client;
	std::string enabled;
	std::string description;
	int lease = 0;
};

// The daemon answers a search after a random part of its MX second; on a loaded machine that can
// miss the 1.2 s the search waits, as it can with a real router. A search that found nothing is
// made again, up to three times; every other outcome counts at once.
constexpr int kSearches = 3;

class UpnpMiniupnpd : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string local_ip;
		bool found = false;
		for (int i = 0; i < kSearches && !found; ++i)
			found = DiscoverIgd(&control_url_, &service_type_, &local_ip);
		ASSERT_TRUE(found);
		ASSERT_EQ(local_ip, HostIp());
		ASSERT_EQ(service_type_, kIp);
	}

	static bool Map(uint16_t first_port, uint16_t count, std::string *message)
	{
		bool ok = false;
		for (int i = 0; i < kSearches; ++i) {
			ok = MapUdpPortsViaUpnp(first_port, count, message);
			if (*message != "No UPnP IGD router discovered on LAN")
				break;
		}
		return ok;
	}

	// Every UDP mapping the daemon holds, by external port (the table is walked by index).
	std::map<int, Mapping> Mappings()
	{
		std::map<int, Mapping> out;
		for (int index = 0; index < 200; ++index) {
			auto [status, xml] =
			    Soap(control_url_, service_type_, "GetGenericPortMappingEntry",
				 "<NewPortMappingIndex>" + std::to_string(index) + "</NewPortMappingIndex>");
			if (status != 200) {
				break;
			}
			Mapping m{Tag(xml, "NewProtocol"),
				  Tag(xml, "NewInternalPort"),
				  Tag(xml, "NewInternalClient"),
				  Tag(xml, "NewEnabled"),
				  Tag(xml, "NewPortMappingDescription"),
				  std::atoi(Tag(xml, "NewLeaseDuration").c_str())};
			out[std::atoi(Tag(xml, "NewExternalPort").c_str())] = m;
		}
		return out;
	}

	std::vector<int> PortsBetween(int low, int high)
	{
		std::vector<int> ports;
		for (const auto &[port, mapping] : Mappings()) {
			if (port >= low && port <= high) {
				ports.push_back(port);
			}
		}
		return ports;
	}

	std::string control_url_;
	std::string service_type_;
};

TEST_F(UpnpMiniupnpd, RangeOfTwentyMapsItsFirstSixteenForThisHost)
{
	std::string message;
	EXPECT_TRUE(Map(50000, 20, &message));
	EXPECT_EQ(message, "Mapped 16 UDP ports via UPnP");

	std::map<int, Mapping> mappings = Mappings();
	std::vector<int> expected;
	for (int port = 50000; port < 50016; ++port) {
		expected.push_back(port);
	}
	EXPECT_EQ(PortsBetween(50000, 50100), expected);
	for (int port : expected) {
		SCOPED_TRACE(port);
		const Mapping &m = mappings[port];
		EXPECT_EQ(m.protocol, "UDP");
		EXPECT_EQ(m.internal_port, std::to_string(port));
		EXPECT_EQ(m.internal_client, HostIp());
		EXPECT_EQ(m.enabled, "1");
		EXPECT_EQ(m.description, "Vivorov Odu Studio UDP");
		// The daemon reports the lease time left of the 3600 s asked for.
		EXPECT_LE(m.lease, 3600);
		EXPECT_GE(m.lease, 3540);
	}
}

TEST_F(UpnpMiniupnpd, RefusedPortDoesNotStopTheOthers)
{
	// The daemon's rules deny external port 60001.
	std::string message;
	EXPECT_TRUE(Map(60000, 3, &message));
	EXPECT_EQ(message, "Mapped 2 UDP ports via UPnP");
	EXPECT_EQ(PortsBetween(60000, 60010), (std::vector<int>{60000, 60002}));

	EXPECT_FALSE(Map(60001, 1, &message));
	EXPECT_EQ(message, "Router rejected UPnP AddPortMapping");
}

TEST_F(UpnpMiniupnpd, RangeEndingBelowItsStartMapsOnlyTheFirstPort)
{
	for (int i = 0; i < kSearches && PortsBetween(61000, 61020).empty(); ++i)
		UpnpMapRangeTask(61010, 61005);
	EXPECT_EQ(PortsBetween(61000, 61020), (std::vector<int>{61010}));
}

TEST_F(UpnpMiniupnpd, DetachedTasksMapTheirPorts)
{
	const std::vector<int> expected = {62000, 62100, 62101, 62102};
	std::vector<int> seen;
	// The tasks report to no one: wait until the gateway holds the mappings. Reading the table
	// is itself a walk of SOAP requests, slow on a loaded machine: the bound is in time. A task
	// whose search found nothing has ended without a word; the missing one is started again.
	for (int i = 0; i < kSearches && seen != expected; ++i) {
		if (std::find(seen.begin(), seen.end(), 62000) == seen.end())
			StartUpnpPortMapping(62000);
		if (std::find(seen.begin(), seen.end(), 62100) == seen.end())
			StartUpnpRangeMapping(62100, 62102);
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (seen != expected && std::chrono::steady_clock::now() < deadline) {
			std::this_thread::sleep_for(std::chrono::milliseconds(300));
			seen = PortsBetween(62000, 62200);
		}
	}
	EXPECT_EQ(seen, expected);
}

std::vector<nlohmann::json> Recorded(const std::string &kind)
{
	std::vector<nlohmann::json> out;
	std::ifstream file(Env("NORVANE_UPNP_RECORD"));
	std::string line;
	while (std::getline(file, line)) {
		nlohmann::json entry = nlohmann::json::parse(line);
		if (entry["kind"] == kind) {
			out.push_back(entry);
		}
	}
	return out;
}

std::string Header(const nlohmann::json &entry, const std::string &name)
{
	for (const auto &pair : entry["headers"]) {
		if (pair[0] == name) {
			return pair[1];
		}
	}
	return "<absent>";
}

// Gateway: only the PPP connection service, a relative control path without its slash, a
// lower-case LOCATION header, and port 50001 refused.
TEST(UpnpPppGateway, MapsThroughThePppService)
{
	std::string message;
	EXPECT_TRUE(MapUdpPortsViaUpnp(50000, 3, &message));
	EXPECT_EQ(message, "Mapped 2 UDP ports via UPnP");

	std::vector<nlohmann::json> searches = Recorded("search");
	ASSERT_EQ(searches.size(), 1u);
	EXPECT_EQ(searches[0]["data"], std::string(UpnpSearchRequest()));
	EXPECT_EQ(searches[0]["from"], HostIp());

	std::vector<nlohmann::json> gets = Recorded("get");
	ASSERT_EQ(gets.size(), 1u);
	EXPECT_EQ(gets[0]["path"], "/rootDesc.xml");
	EXPECT_EQ(Header(gets[0], "User-Agent"), "VivorovOdu-UPNP/1.2");

	std::vector<nlohmann::json> posts = Recorded("soap");
	ASSERT_EQ(posts.size(), 3u);
	for (size_t i = 0; i < posts.size(); ++i) {
		SCOPED_TRACE(i);
		EXPECT_EQ(posts[i]["path"], "/ctl/PPPConn");
		EXPECT_EQ(Header(posts[i], "SOAPAction"),
			  "\"urn:schemas-upnp-org:service:WANPPPConnection:1#AddPortMapping\"");
		EXPECT_EQ(Header(posts[i], "Content-Type"), "text/xml; charset=\"utf-8\"");
		EXPECT_EQ(Header(posts[i], "User-Agent"), "VivorovOdu-UPNP/1.2");
		EXPECT_EQ(posts[i]["body"], AddPortMappingBody(kPpp, static_cast<uint16_t>(50000 + i), HostIp()));
	}
}

TEST(UpnpSilentGateway, NoAnswerEndsTheRunWithoutMapping)
{
	std::string message;
	const auto start = std::chrono::steady_clock::now();
	const bool mapped = MapUdpPortsViaUpnp(50000, 16, &message);
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	std::printf("run without an answer took %.3f s (search time-out 1.2 s)\n", seconds);

	EXPECT_FALSE(mapped);
	EXPECT_EQ(message, "No UPnP IGD router discovered on LAN");
	EXPECT_LT(seconds, 5.0);
	// The search went out once and was heard; nothing was retried or asked for after it.
	EXPECT_EQ(Recorded("search").size(), 1u);
	EXPECT_TRUE(Recorded("get").empty());
	EXPECT_TRUE(Recorded("soap").empty());
}

std::vector<int> MappedPorts()
{
	std::vector<int> ports;
	for (const nlohmann::json &post : Recorded("soap")) {
		ports.push_back(std::atoi(Tag(post["body"], "NewExternalPort").c_str()));
	}
	return ports;
}

// Waits (up to 20 s) until the gateway has heard `count` mapping requests.
std::vector<int> WaitForMappedPorts(size_t count)
{
	std::vector<int> ports = MappedPorts();
	for (int attempt = 0; attempt < 100 && ports.size() < count; ++attempt) {
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		ports = MappedPorts();
	}
	return ports;
}

// The service manager maps the stored range when it starts and the saved range after each save,
// while UPnP is on (gateway: the test gateway with the IP service).
TEST(UpnpTriggers, ServiceManagerMapsTheRangeAtStartAndAfterSaves)
{
	char pattern[] = "/tmp/norvane-upnp-XXXXXX";
	const std::string scratch = mkdtemp(pattern);
	setenv("XDG_CONFIG_HOME", scratch.c_str(), 1);
	unsetenv("DBUS_SESSION_BUS_ADDRESS"); // the vault key lives in a file, not a keyring
	const std::string vault = scratch + "/vault/secrets.dpapi";
	ServiceSettings stored;
	stored.control_plane_url = "https://127.0.0.1:1"; // refused at once: the worker stays idle
	stored.enable_upnp = true;
	stored.udp_port_min = 50000;
	stored.udp_port_max = 50100;
	ASSERT_TRUE(SaveVault(stored, vault, nullptr));

	RelMuxServiceManager &manager = RelMuxServiceManager::Instance();
	manager.Initialize(vault);
	EXPECT_TRUE(manager.WaitForVaultRead(std::chrono::seconds(20)));
	std::vector<int> expected;
	for (int port = 50000; port < 50016; ++port) {
		expected.push_back(port);
	}
	EXPECT_EQ(WaitForMappedPorts(16), expected);

	std::string error;
	ASSERT_TRUE(manager.UpdateSettings(stored.control_plane_url, stored.desktop_google_client_id, "", "", "", 51000,
					   51002, true, &error))
	    << error;
	for (int port = 51000; port <= 51002; ++port) {
		expected.push_back(port);
	}
	EXPECT_EQ(WaitForMappedPorts(19), expected);

	// A save with UPnP off, or with a first port of 0, maps nothing; a later save with it on does.
	ASSERT_TRUE(manager.UpdateSettings(stored.control_plane_url, stored.desktop_google_client_id, "", "", "", 52000,
					   52000, false, &error));
	ASSERT_TRUE(manager.UpdateSettings(stored.control_plane_url, stored.desktop_google_client_id, "", "", "", 0, 10,
					   true, &error));
	ASSERT_TRUE(manager.UpdateSettings(stored.control_plane_url, stored.desktop_google_client_id, "", "", "", 53000,
					   53000, true, &error));
	expected.push_back(53000);
	EXPECT_EQ(WaitForMappedPorts(20), expected);

	manager.Shutdown();
	std::filesystem::remove_all(scratch);
}

} // namespace
} // namespace relmux
