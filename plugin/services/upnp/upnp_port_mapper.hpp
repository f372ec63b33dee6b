#pragma once

// Asks the home router, by UPnP, to forward UDP ports to this PC. Runs only on detached threads
// whose results reach no one; nothing is kept from one run to the next.

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace relmux {

// Thread bodies: map a range (at most its first 16 ports; only the first when last < first) or
// one port. Both pass no message and never log.
void UpnpMapRangeTask(uint16_t first, uint16_t last);
void UpnpMapPortTask(uint16_t port);

// Start either task on a detached thread that nobody waits for. Thread creation failure is
// raised as std::system_error.
void StartUpnpRangeMapping(uint16_t first, uint16_t last);
void StartUpnpPortMapping(uint16_t port);

// Discovery plus one AddPortMapping per port (at most 16); true when at least one port was mapped.
bool MapUdpPortsViaUpnp(uint16_t first_port, uint16_t count, std::string *message);

// SSDP search and device description: the absolute control URL, the WAN service type and this
// PC's LAN address toward the gateway.
bool DiscoverIgd(std::string *control_url, std::string *service_type, std::string *local_ip);

// Everything DiscoverIgd does once a gateway has answered the search from sender.
bool DiscoverIgdFromAnswer(const std::string &answer, const sockaddr_in &sender, std::string *control_url,
			   std::string *service_type, std::string *local_ip);

// One SOAP request; true on an HTTP status of 200 to 299.
bool SoapPost(const std::string &control_url, const std::string &service_type, const std::string &action,
	      const std::string &body);

} // namespace relmux
