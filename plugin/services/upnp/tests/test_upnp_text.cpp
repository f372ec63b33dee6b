// What the port mapper makes of a gateway's SSDP answer and device description, from the text
// functions up to discovery against a description served on loopback.

#include "services/upnp/upnp_port_mapper.hpp"
#include "services/upnp/upnp_text.hpp"
#include "upnp_test_http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace relmux {
namespace {

// Service types that discovery is expected to return verbatim as service_type; only version 1 of
// each is accepted, as the version-2 case below shows.
constexpr char kIp[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr char kPpp[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// Builds one service element of the given type and control URL; the sibling eventSubURL and
// SCPDURL values are fixed, so any other URL in a result would show that the wrong tag was read.
std::string Service(const std::string &type, const std::string &control)
{
	return "<service><serviceType>" + type + "</serviceType><serviceId>urn:upnp-org:serviceId:x</serviceId>" +
	       "<controlURL>" + control + "</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL>" +
	       "</service>";
}

// A gateway description in the usual nesting, with the common interface service first so that
// its control URL comes before the one wanted.
std::string Description(const std::string &wan_services)
{
	return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
	       "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
	       "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList>" +
	       Service("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/ctl/CmnIfCfg") +
	       "</serviceList><deviceList><device>"
	       "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>" +
	       wan_services + "</serviceList></device></deviceList></device></deviceList></device></root>";
}

// Wraps one header line, such as a LOCATION line, in an SSDP search answer; the line comes last,
// after ST, USN and SERVER, and is followed by the blank line that ends the head.
std::string Answer(const std::string &location_line)
{
	return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
	       "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
	       "USN: uuid:0000::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nEXT:\r\n"
	       "SERVER: Linux UPnP/1.1 Test/1.0\r\n" +
	       location_line + "\r\n\r\n";
}

std::string Fill(std::string text, uint16_t port)
{
	// The search resumes at the start of the inserted digits, which can never contain another {P},
	// so the loop ends after the last marker.
	for (size_t at = text.find("{P}"); at != std::string::npos; at = text.find("{P}", at)) {
		text.replace(at, 3, std::to_string(port));
	}
	return text;
}

// Builds an IPv4 address as an SSDP answer's sender would appear, on port 1900; inet_pton's result
// is not checked, and only valid dotted addresses are passed in.
sockaddr_in Ipv4(const char *address)
{
	sockaddr_in out{};
	out.sin_family = AF_INET;
	out.sin_port = htons(1900);
	inet_pton(AF_INET, address, &out.sin_addr);
	return out;
}

TEST(UpnpText, SearchRequestIsTheIgdSearch)
{
	// The search is compared byte for byte, including the CRLF after each header and the empty
	// line that ends it; MX 1 asks gateways to answer within a second, inside the 1.2 s the search
	// socket waits.
	EXPECT_EQ(UpnpSearchRequest(), "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
				       "MX: 1\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
	// Checks the length as well: 137 bytes for the text above.
	EXPECT_EQ(UpnpSearchRequest().size(), 137u);
}

TEST(UpnpText, SsdpLocationCases)
{
	// Each answer is paired with the location SsdpLocation should extract, or nullopt; the cases
	// show the header name matches in any letter case, only spaces after the colon are skipped,
	// the value ends at CR, LF or the end of the text, and an empty value counts as missing.
	struct Case {
		const char *answer;
		std::optional<std::string> location;
	} cases[] = {
	    {"HTTP/1.1 200 OK\r\nLOCATION: http://a/d.xml\r\n\r\n", "http://a/d.xml"},
	    {"HTTP/1.1 200 OK\r\nlocation:http://a/d.xml\r\n", "http://a/d.xml"},
	    {"HTTP/1.1 200 OK\r\nLoCaTiOn:    http://A/D.xml\nX: y", "http://A/D.xml"},
	    {"LOCATION: http://a/d.xml", "http://a/d.xml"},
	    {"Location:\thttp://a/d.xml\r\n", "\thttp://a/d.xml"}, // only spaces are skipped
	    {"HTTP/1.1 200 OK\r\nLOCATION:   \r\n", std::nullopt},
	    {"HTTP/1.1 200 OK\r\nLOCATION:", std::nullopt},
	    {"HTTP/1.1 200 OK\r\nST: x\r\n", std::nullopt},
	    {"", std::nullopt},
	    {"X-LOCATION: http://first/\r\nLOCATION: http://second/\r\n", "http://first/"},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(SsdpLocation(c.answer), c.location) << c.answer;
	}
}

TEST(UpnpText, CrackUrlCases)
{
	// Each URL is paired with whether CrackUpnpUrl accepts it and the host, port and path it
	// yields: the scheme matches in any letter case, http defaults to port 80 and https to 443, a
	// missing path becomes "/" (also before a query), an empty port means the default, and
	// userinfo and fragment are dropped, while IPv6 hosts keep their brackets.
	struct Case {
		std::string url;
		bool ok;
		std::string host;
		uint16_t port;
		std::string path;
	} cases[] = {
	    {"http://192.168.1.1:5000/rootDesc.xml", true, "192.168.1.1", 5000, "/rootDesc.xml"},
	    {"HTTP://Router.lan/desc?x=1#frag", true, "Router.lan", 80, "/desc?x=1"},
	    {"https://10.0.0.1/igd.xml", true, "10.0.0.1", 443, "/igd.xml"},
	    {"http://10.0.0.1", true, "10.0.0.1", 80, "/"},
	    {"http://10.0.0.1?q", true, "10.0.0.1", 80, "/?q"},
	    {"http://10.0.0.1:/x", true, "10.0.0.1", 80, "/x"},
	    {"http://user:pw@10.0.0.1:81/x", true, "10.0.0.1", 81, "/x"},
	    {"http://[fe80::1]:1900/x", true, "[fe80::1]", 1900, "/x"},
	    {"http://" + std::string(255, 'h') + "/x", true, std::string(255, 'h'), 80, "/x"},
	    {"http://" + std::string(256, 'h') + "/x", false, "", 0, ""},
	    {"http://h/" + std::string(1022, 'p'), true, "h", 80, "/" + std::string(1022, 'p')},
	    {"http://h/" + std::string(1023, 'p'), false, "", 0, ""},
	    {"http://h:0/x", false, "", 0, ""},
	    {"http://h:65536/x", false, "", 0, ""},
	    {"http://h:80a/x", false, "", 0, ""},
	    {"http://h:999999999999/x", false, "", 0, ""},
	    {"http:///x", false, "", 0, ""},
	    {"http://h/a b", false, "", 0, ""},
	    {"http://h/a\r\nX-Injected: 1", false, "", 0, ""},
	    {"http://h x/", false, "", 0, ""},
	    {"http://[fe80::1/x", false, "", 0, ""},
	    {"http://[]/x", false, "", 0, ""},
	    {"ftp://h/x", false, "", 0, ""},
	    {"file:///etc/passwd", false, "", 0, ""},
	    {"//h/x", false, "", 0, ""},
	    {"", false, "", 0, ""},
	};
	// Limits shown by the cases: a 255-character host passes and 256 fails; a 1023-character path
	// ("/" plus 1022) passes and 1024 fails; port 0, ports over 65535, non-digits, spaces, CR/LF,
	// unclosed or empty brackets, other schemes and scheme-less URLs are rejected.
	for (const Case &c : cases) {
		std::optional<UpnpUrl> url = CrackUpnpUrl(c.url);
		// A mismatch in acceptance ends the test at this case instead of reporting later ones.
		ASSERT_EQ(url.has_value(), c.ok) << c.url;
		if (url) {
			EXPECT_EQ(url->host, c.host) << c.url;
			EXPECT_EQ(url->port, c.port) << c.url;
			EXPECT_EQ(url->path, c.path) << c.url;
		}
	}
}

TEST(UpnpText, AddPortMappingBodyIsExact)
{
	// Pins the whole SOAP envelope: the given service type becomes the u: namespace, the one port
	// is both external and internal, the protocol is UDP, the remote host is empty, and the
	// mapping is enabled with a lease of 3600 seconds.
	EXPECT_EQ(
	    AddPortMappingBody(kPpp, 50007, "192.168.77.2"),
	    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
	    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
	    "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANPPPConnection:1\">"
	    "<NewRemoteHost></NewRemoteHost><NewExternalPort>50007</NewExternalPort><NewProtocol>UDP</NewProtocol>"
	    "<NewInternalPort>50007</NewInternalPort><NewInternalClient>192.168.77.2</NewInternalClient>"
	    "<NewEnabled>1</NewEnabled><NewPortMappingDescription>Vivorov Odu Studio UDP"
	    "</NewPortMappingDescription><NewLeaseDuration>3600</NewLeaseDuration>"
	    "</u:AddPortMapping></s:Body></s:Envelope>");
}

// From a gateway's answer to the control URL, service and local address: {P} stands for the
// port of the description server on 127.0.0.1.
TEST(UpnpDiscovery, AnswerAndDescriptionCases)
{
	// One SSDP answer, one description served at /rootDesc.xml and the outputs
	// DiscoverIgdFromAnswer should give; sender defaults to loopback, toward which a local address
	// exists.
	struct Case {
		const char *name;
		std::string location_line;
		std::string description; // served at /rootDesc.xml with description_status
		bool ok;
		std::string control_url;
		std::string service_type;
		const char *sender = "127.0.0.1";
		int description_status = 200;
	} cases[] = {
	    {"upper-case header", "LOCATION: http://127.0.0.1:{P}/rootDesc.xml",
	     Description(Service(kIp, "/ctl/IPConn")), true, "http://127.0.0.1:{P}/ctl/IPConn", kIp},
	    {"lower-case header, no space", "location:http://127.0.0.1:{P}/rootDesc.xml",
	     Description(Service(kIp, "/ctl/IPConn")), true, "http://127.0.0.1:{P}/ctl/IPConn", kIp},
	    {"mixed-case header, many spaces", "LoCaTiOn:     http://127.0.0.1:{P}/rootDesc.xml",
	     Description(Service(kIp, "/ctl/IPConn")), true, "http://127.0.0.1:{P}/ctl/IPConn", kIp},
	    {"tab after the colon", "LOCATION:\thttp://127.0.0.1:{P}/rootDesc.xml",
	     Description(Service(kIp, "/ctl/IPConn")), false, "", ""},
	    {"relative path without slash", "LOCATION: http://127.0.0.1:{P}/rootDesc.xml",
	     Description(Service(kIp, "ctl/IPConn")), true, "http://127.0.0.1:{P}/ctl/IPConn", kIp},
	    {"relative path of another directory", "LOCATION: http://127.0.0.1:{P}/rootDesc.xml",
	     Description(Service(kIp, "/upnp/control/WANIPConn1")), true,
	     "http://127.0.0.1:{P}/upnp/control/WANIPConn1", kIp},
	    {"absolute control URL", "LOCATION: http://127.0.0.1:{P}/rootDesc.xml",
	     Description(Service(kIp, "http://192.0.2.7:5555/abs/ctl")), true, "http://192.0.2.7:5555/abs/ctl", kIp},
	    {"only the PPP service", "LOCATION: http://127.0.0.1:{P}/rootDesc.xml",
	     Description(Service(kPpp, "/ctl/PPPConn")), true, "http://127.0.0.1:{P}/ctl/PPPConn", kPpp},
	    {"both services, IP wins", "LOCATION: http://127.0.0.1:{P}/rootDesc.xml",
	     Description(Service(kPpp, "/ctl/PPPConn") + Service(kIp, "/ctl/IPConn")), true,
	     "http://127.0.0.1:{P}/ctl/IPConn", kIp},
	    {"no WAN connection service", "LOCATION: http://127.0.0.1:{P}/rootDesc.xml", Description(""), false, "",
	     ""},
	    {"service of version 2 only", "LOCATION: http://127.0.0.1:{P}/rootDesc.xml",
	     Description(Service("urn:schemas-upnp-org:service:WANIPConnection:2", "/ctl/IPConn")), false, "", ""},
	    {"empty control path", "LOCATION: http://127.0.0.1:{P}/rootDesc.xml", Description(Service(kIp, "")), false,
	     "", ""},
	    {"control URL never closed", "LOCATION: http://127.0.0.1:{P}/rootDesc.xml",
	     std::string("<serviceType>") + kIp + "</serviceType><controlURL>/ctl", false, "", ""},
	    {"closing tag before the opening one", "LOCATION: http://127.0.0.1:{P}/rootDesc.xml",
	     std::string("<serviceType>") + kIp + "</serviceType></controlURL><controlURL>/c</controlURL>", true,
	     "http://127.0.0.1:{P}/c", kIp},
	    {"https location fetched as plain HTTP", "LOCATION: https://127.0.0.1:{P}/rootDesc.xml",
	     Description(Service(kIp, "/ctl/IPConn")), true, "http://127.0.0.1:{P}/ctl/IPConn", kIp},
	    {"description with an error status", "LOCATION: http://127.0.0.1:{P}/rootDesc.xml",
	     Description(Service(kIp, "/ctl/IPConn")), true, "http://127.0.0.1:{P}/ctl/IPConn", kIp, "127.0.0.1", 500},
	    {"description missing", "LOCATION: http://127.0.0.1:{P}/other.xml", Description(Service(kIp, "/c")), false,
	     "", ""},
	    {"no location header", "SERVER2: http://127.0.0.1:{P}/rootDesc.xml", Description(Service(kIp, "/c")), false,
	     "", ""},
	    {"empty location", "LOCATION: ", Description(Service(kIp, "/c")), false, "", ""},
	    {"location of another scheme", "LOCATION: ftp://127.0.0.1:{P}/rootDesc.xml",
	     Description(Service(kIp, "/c")), false, "", ""},
	    {"nothing listens at the location", "LOCATION: http://127.0.0.1:1/rootDesc.xml",
	     Description(Service(kIp, "/c")), false, "", ""},
	    {"no local address toward the sender", "LOCATION: http://127.0.0.1:{P}/rootDesc.xml",
	     Description(Service(kIp, "/ctl/IPConn")), false, "http://127.0.0.1:{P}/ctl/IPConn", kIp, "10.9.9.9"},
	};
	// Each case gets its own server and port; the expectations show that a relative control URL,
	// with or without a leading slash, is joined to the description's host and port, an absolute
	// one is kept, WANIPConnection wins over WANPPPConnection, and a 500 answer's body is still
	// parsed.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Destroyed at the end of each iteration, which stops its thread before the next case
		// starts.
		test::UpnpTestHttpServer server;
		server.Serve("/rootDesc.xml", c.description_status, c.description);
		const uint16_t port = server.port();

		std::string control_url;
		std::string service_type;
		std::string local_ip;
		bool ok = DiscoverIgdFromAnswer(Answer(Fill(c.location_line, port)), Ipv4(c.sender), &control_url,
						&service_type, &local_ip);
		EXPECT_EQ(ok, c.ok);
		// The last case fails yet still expects the control URL, so discovery writes URL and
		// service type before the missing local address turns the result false; the other failing
		// cases leave both empty.
		EXPECT_EQ(control_url, Fill(c.control_url, port));
		EXPECT_EQ(service_type, c.service_type);
		EXPECT_EQ(local_ip, std::string(c.sender) == "127.0.0.1" ? "127.0.0.1" : "");
	}
}

TEST(UpnpDiscovery, DescriptionRequestIsPlainGetWithOurAgent)
{
	test::UpnpTestHttpServer server;
	// The route includes the query, because the server keys its table by the whole request target;
	// a request without ?v=1 would get 404.
	server.Serve("/d/rootDesc.xml?v=1", 200, Description(Service(kIp, "/ctl")));
	std::string control_url, service_type, local_ip;
	ASSERT_TRUE(DiscoverIgdFromAnswer(
	    Answer("LOCATION: http://127.0.0.1:" + std::to_string(server.port()) + "/d/rootDesc.xml?v=1"),
	    Ipv4("127.0.0.1"), &control_url, &service_type, &local_ip));
	std::vector<test::RecordedRequest> requests = server.Requests();
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0].method, "GET");
	EXPECT_EQ(requests[0].path, "/d/rootDesc.xml?v=1");
	// The user agent set on every curl handle must reach the gateway as its own header line.
	EXPECT_NE(requests[0].head.find("\r\nUser-Agent: VivorovOdu-UPNP/1.2"), std::string::npos);
	// No Accept header arrives, because the base header list removes the one curl adds by default.
	EXPECT_EQ(requests[0].head.find("Accept:"), std::string::npos);
}

// The local address is looked up before the description, and its absence fails discovery only
// after the description was read: no mapping request follows.
TEST(UpnpDiscovery, NoLocalAddressStillReadsDescriptionButFails)
{
	test::UpnpTestHttpServer server;
	server.Serve("/rootDesc.xml", 200, Description(Service(kIp, "/ctl")));
	std::string control_url, service_type, local_ip;
	EXPECT_FALSE(DiscoverIgdFromAnswer(
	    Answer("LOCATION: http://127.0.0.1:" + std::to_string(server.port()) + "/rootDesc.xml"), Ipv4("10.9.9.9"),
	    &control_url, &service_type, &local_ip));
	// The lookup failed, so local_ip keeps its empty starting value.
	EXPECT_TRUE(local_ip.empty());
	// Exactly one request arrived: the description was fetched although the result was already
	// bound to fail.
	EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(UpnpSoap, PostCarriesSoapHeadersAndReportsStatus)
{
	// Statuses 200 to 299 count as success and anything else as failure; 299 and 300 pin the edges
	// of that range.
	struct Case {
		int status;
		bool ok;
	} cases[] = {{200, true}, {204, true}, {299, true}, {300, false}, {404, false}, {500, false}};
	for (const Case &c : cases) {
		test::UpnpTestHttpServer server;
		server.Serve("/ctl/IPConn", c.status, "<answer/>");
		const std::string body = AddPortMappingBody(kIp, 50000, "127.0.0.1");
		// The server records the one POST, so the exact body and the Content-Type, SOAPAction and
		// Content-Length headers can be checked below.
		EXPECT_EQ(SoapPost("http://127.0.0.1:" + std::to_string(server.port()) + "/ctl/IPConn", kIp,
				   "AddPortMapping", body),
			  c.ok)
		    << c.status;
		std::vector<test::RecordedRequest> requests = server.Requests();
		ASSERT_EQ(requests.size(), 1u);
		EXPECT_EQ(requests[0].method, "POST");
		EXPECT_EQ(requests[0].body, body);
		EXPECT_NE(requests[0].head.find("\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"),
			  std::string::npos);
		EXPECT_NE(requests[0].head.find("\r\nSOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1"
						"#AddPortMapping\""),
			  std::string::npos);
		EXPECT_NE(requests[0].head.find("\r\nContent-Length: " + std::to_string(body.size())),
			  std::string::npos);
	}
	// Nothing listens on port 1 of loopback, so no status arrives.
	EXPECT_FALSE(SoapPost("http://127.0.0.1:1/ctl", kIp, "AddPortMapping", "x"));
	// A URL that CrackUpnpUrl rejects fails before any request is made.
	EXPECT_FALSE(SoapPost("not a url", kIp, "AddPortMapping", "x"));
}

// A gateway that accepts connections but never answers holds a request for at most 4.5 s (1.5 s
// for each of connecting, sending and answering).
TEST(UpnpHostileGateway, SilentHttpServerIsBoundedInTime)
{
	// A socket that listens but never accepts: connections complete, yet nothing is ever read or
	// answered.
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(fd, 0);
	sockaddr_in addr = Ipv4("127.0.0.1");
	// Port 0 lets the kernel pick a free port, read back with getsockname below.
	addr.sin_port = 0;
	socklen_t length = sizeof(addr);
	ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
	ASSERT_EQ(listen(fd, 8), 0); // never accepted: the kernel completes the handshake, nobody reads
	ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length), 0);
	const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

	// Times the description fetch and the SOAP post separately against the same silent port.
	auto start = std::chrono::steady_clock::now();
	std::string control_url, service_type, local_ip;
	EXPECT_FALSE(DiscoverIgdFromAnswer(Answer("LOCATION: " + base + "/rootDesc.xml"), Ipv4("127.0.0.1"),
					   &control_url, &service_type, &local_ip));
	const double description_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	start = std::chrono::steady_clock::now();
	EXPECT_FALSE(SoapPost(base + "/ctl", kIp, "AddPortMapping", "x"));
	const double soap_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	// Prints the measured times; the assertions below only require each to stay under 8 s.
	std::printf("silent HTTP peer: description %.3f s, SOAP %.3f s (bound 4.5 s each)\n", description_s, soap_s);
	EXPECT_LT(description_s, 8.0);
	EXPECT_LT(soap_s, 8.0);
	close(fd);
}

// A description larger than 1 MiB is read only up to that size; what it held before is still used.
TEST(UpnpHostileGateway, OversizedDescriptionIsCut)
{
	// 3 MiB of filler, three times the 1 MiB cap: with the description first it lies inside the
	// kept part and is found; with the filler first, the cut falls before any service element and
	// discovery fails.
	const std::string filler(3u << 20, 'x');
	struct Case {
		std::string description;
		bool ok;
	} cases[] = {
	    {Description(Service(kIp, "/ctl/IPConn")) + filler, true},
	    {filler + Description(Service(kIp, "/ctl/IPConn")), false},
	};
	for (const Case &c : cases) {
		test::UpnpTestHttpServer server;
		server.Serve("/rootDesc.xml", 200, c.description);
		std::string control_url, service_type, local_ip;
		EXPECT_EQ(DiscoverIgdFromAnswer(
			      Answer("LOCATION: http://127.0.0.1:" + std::to_string(server.port()) + "/rootDesc.xml"),
			      Ipv4("127.0.0.1"), &control_url, &service_type, &local_ip),
			  c.ok);
	}
}

// This test runs in a namespace with only loopback: the search cannot even be sent.
TEST(UpnpMapping, NoNetworkMeansNoGateway)
{
	// The message starts non-empty to show that it is overwritten on failure.
	std::string message = "untouched";
	EXPECT_FALSE(MapUdpPortsViaUpnp(50000, 16, &message));
	EXPECT_EQ(message, "No UPnP IGD router discovered on LAN");
	// A null message is allowed and gives the same result.
	EXPECT_FALSE(MapUdpPortsViaUpnp(50000, 16, nullptr));
}

} // namespace
} // namespace relmux
