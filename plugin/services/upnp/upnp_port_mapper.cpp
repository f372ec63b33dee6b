/*
 * Maps UDP ports on the LAN's UPnP gateway through an SSDP search, a description fetch and one
 * SOAP AddPortMapping per port. DiscoverIgd multicasts the search and hands the first answer to
 * DiscoverIgdFromAnswer. That function finds the local address toward the sender, fetches the
 * description named in the answer and picks the WAN connection service. MapUdpPortsViaUpnp then
 * posts a mapping for each port to that service's control URL. The Start functions run this on a
 * detached thread, so the caller never waits and never sees the result.
 */
#include "services/upnp/upnp_port_mapper.hpp"

#include "platform/thread_name.hpp"
#include "services/upnp/upnp_http.hpp"
#include "services/upnp/upnp_text.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace relmux {

namespace {

// At most 16 ports are requested per run, whatever count is asked for.
constexpr uint16_t kMaxPortsPerRun = 16;
constexpr int kSearchTimeoutMs = 1200;
constexpr size_t kAnswerBufferBytes = 4096;

// Owns a descriptor and closes it once; Close sets it to -1, so the destructor then does nothing.
class Socket {
public:
	explicit Socket(int fd) : fd_(fd) {}
	~Socket() { Close(); }
	Socket(const Socket &) = delete;
	Socket &operator=(const Socket &) = delete;
	int get() const { return fd_; }
	bool valid() const { return fd_ >= 0; }
	void Close()
	{
		if (fd_ >= 0) {
			close(fd_);
			fd_ = -1;
		}
	}

private:
	int fd_;
};

// The LAN address this PC uses toward the gateway: the source address the kernel picks for a UDP
// "connection" to it (connecting sends nothing).
bool LocalAddressToward(const sockaddr_in &gateway, std::string *local_ip)
{
	Socket probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	if (!probe.valid()) {
		return false;
	}
	sockaddr_in target = gateway;
	// Any nonzero port works here, since a UDP connect only picks a route and source address.
	target.sin_port = htons(80);
	if (connect(probe.get(), reinterpret_cast<const sockaddr *>(&target), sizeof(target)) != 0) {
		return false;
	}
	sockaddr_in local{};
	socklen_t length = sizeof(local);
	if (getsockname(probe.get(), reinterpret_cast<sockaddr *>(&local), &length) != 0 ||
	    local.sin_family != AF_INET) {
		return false;
	}
	char text[INET_ADDRSTRLEN] = {};
	if (!inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text))) {
		return false;
	}
	*local_ip = text;
	return true;
}

void NameThread()
{
	platform::SetCurrentThreadName("norvane_upnp");
}

} // namespace

void UpnpMapRangeTask(uint16_t first, uint16_t last)
{
	NameThread();
	// Example: first 50000 and last 50015 give 16 ports; a reversed range maps only first.
	const uint16_t count = last >= first ? static_cast<uint16_t>(last - first + 1) : 1;
	MapUdpPortsViaUpnp(first, count, nullptr);
}

void UpnpMapPortTask(uint16_t port)
{
	NameThread();
	MapUdpPortsViaUpnp(port, 1, nullptr);
}

void StartUpnpRangeMapping(uint16_t first, uint16_t last)
{
	// The thread gets its own copies of the arguments, and nothing joins it.
	std::thread(UpnpMapRangeTask, first, last).detach();
}

void StartUpnpPortMapping(uint16_t port)
{
	std::thread(UpnpMapPortTask, port).detach();
}

bool MapUdpPortsViaUpnp(uint16_t first_port, uint16_t count, std::string *message)
{
	std::string control_url;
	std::string service_type;
	std::string local_ip;
	if (!DiscoverIgd(&control_url, &service_type, &local_ip)) {
		if (message) {
			*message = "No UPnP IGD router discovered on LAN";
		}
		return false;
	}

	// Example: count 20 from port 50000 requests 50000 to 50015 only.
	const uint16_t n = std::min(count, kMaxPortsPerRun);
	unsigned mapped = 0;
	for (uint16_t i = 0; i < n; ++i) {
		const auto port = static_cast<uint16_t>(first_port + i);
		const std::string body = AddPortMappingBody(service_type, port, local_ip);
		// A rejected port is not counted but does not stop the remaining ports.
		if (SoapPost(control_url, service_type, "AddPortMapping", body)) {
			++mapped;
		}
	}

	if (message) {
		*message = mapped > 0 ? "Mapped " + std::to_string(mapped) + " UDP ports via UPnP"
				      : "Router rejected UPnP AddPortMapping";
	}
	return mapped > 0;
}

bool DiscoverIgd(std::string *control_url, std::string *service_type, std::string *local_ip)
{
	Socket search(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	if (!search.valid()) {
		return false;
	}
	timeval timeout{};
	// 1200 ms becomes 1 s plus 200,000 µs.
	timeout.tv_sec = kSearchTimeoutMs / 1000;
	timeout.tv_usec = (kSearchTimeoutMs % 1000) * 1000;
	setsockopt(search.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

	// The search goes to the SSDP multicast group on port 1900; when it cannot be sent, as with
	// nothing beyond loopback, discovery fails at once.
	sockaddr_in group{};
	group.sin_family = AF_INET;
	group.sin_port = htons(1900);
	inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
	const std::string_view request = UpnpSearchRequest();
	if (sendto(search.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr *>(&group),
		   sizeof(group)) < 0) {
		return false;
	}

	char buffer[kAnswerBufferBytes] = {};
	sockaddr_in sender{};
	socklen_t sender_length = sizeof(sender);
	ssize_t received;
	// Only the first answer is read; EINTR retries, while the receive timeout ends the wait with
	// an error.
	do {
		received = recvfrom(search.get(), buffer, sizeof(buffer) - 1, 0, reinterpret_cast<sockaddr *>(&sender),
				    &sender_length);
	} while (received < 0 && errno == EINTR);
	// Closed before the HTTP fetch, so the socket is not held during it.
	search.Close();
	if (received <= 0 || sender.sin_family != AF_INET) {
		return false;
	}
	// The answer is text: it ends at its first zero byte, as in the zeroed buffer.
	const std::string answer(buffer, strnlen(buffer, static_cast<size_t>(received)));
	return DiscoverIgdFromAnswer(answer, sender, control_url, service_type, local_ip);
}

bool DiscoverIgdFromAnswer(const std::string &answer, const sockaddr_in &sender, std::string *control_url,
			   std::string *service_type, std::string *local_ip)
{
	// A failure here shows only in the result, after the description was fetched.
	LocalAddressToward(sender, local_ip);

	std::optional<std::string> location = SsdpLocation(answer);
	if (!location) {
		return false;
	}
	// Also gives the base against which relative control URLs are resolved.
	std::optional<UpnpUrl> description_url = CrackUpnpUrl(*location);
	if (!description_url) {
		return false;
	}
	std::string description;
	UpnpHttpGet(*description_url, &description);

	// A non-2xx or empty body is not rejected by itself; only a description without a usable
	// WANIPConnection:1 or WANPPPConnection:1 service fails.
	std::optional<UpnpWanService> service = FindWanService(description, *description_url);
	if (!service) {
		return false;
	}
	*control_url = service->control_url;
	*service_type = service->service_type;
	// The outputs are already written when a missing local address makes this false.
	return !local_ip->empty();
}

bool SoapPost(const std::string &control_url, const std::string &service_type, const std::string &action,
	      const std::string &body)
{
	std::optional<UpnpUrl> url = CrackUpnpUrl(control_url);
	if (!url) {
		return false;
	}
	const std::vector<std::string> headers = {
	    "Content-Type: text/xml; charset=\"utf-8\"",
	    "SOAPAction: \"" + service_type + "#" + action + "\"",
	};
	std::optional<long> status = UpnpHttpPost(*url, headers, body);
	// Any 2xx status is success; no status, as on a refused connection or timeout, is failure.
	return status && *status >= 200 && *status <= 299;
}

} // namespace relmux
