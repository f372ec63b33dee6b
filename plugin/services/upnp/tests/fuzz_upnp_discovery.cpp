// libFuzzer target for what a gateway sends the port mapper: an SSDP answer and, after the first
// zero byte of the input, a device description. Checks that every URL that comes out is one the
// HTTP layer may send.

#include "services/upnp/upnp_port_mapper.hpp"
#include "services/upnp/upnp_text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

void Check(bool condition)
{
	if (!condition) {
		__builtin_trap();
	}
}

void CheckUrl(const relmux::UpnpUrl &url)
{
	Check(!url.host.empty() && url.host.size() <= 255);
	Check(url.port != 0);
	Check(!url.path.empty() && url.path.front() == '/' && url.path.size() <= 1023);
	for (char c : url.path) {
		Check(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) != 0x7f);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string_view input(reinterpret_cast<const char *>(data), size);
	const size_t split = input.find('\0');
	// An answer is one datagram read into a 4096-byte buffer as text.
	std::string_view answer = input.substr(0, split);
	answer = answer.substr(0, 4095);
	std::string_view description =
	    split == std::string_view::npos ? std::string_view() : input.substr(split + 1, 1 << 20);

	std::optional<relmux::UpnpUrl> location;
	if (std::optional<std::string> text = relmux::SsdpLocation(answer)) {
		Check(!text->empty() && text->find_first_of("\r\n") == std::string::npos);
		location = relmux::CrackUpnpUrl(*text);
		if (location) {
			CheckUrl(*location);
		}
	}
	if (!location) {
		location = relmux::CrackUpnpUrl("http://192.168.1.1:5000/rootDesc.xml");
	}

	std::optional<relmux::UpnpWanService> service = relmux::FindWanService(description, *location);
	if (service) {
		Check(service->service_type == relmux::kUpnpWanIpService ||
		      service->service_type == relmux::kUpnpWanPppService);
		Check(!service->control_url.empty());
		if (std::optional<relmux::UpnpUrl> control = relmux::CrackUpnpUrl(service->control_url)) {
			CheckUrl(*control);
		}
		std::string body = relmux::AddPortMappingBody(service->service_type, 50000, "192.168.1.2");
		Check(body.find(service->service_type) != std::string::npos);
	}
	return 0;
}
