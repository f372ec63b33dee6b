// libFuzzer target: UrlDecode and GetQueryParam on arbitrary bytes.
#include "services/settings/identifiers.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string input(reinterpret_cast<const char *>(data), size);
	std::string decoded = relmux::UrlDecode(input);
	if (decoded.size() > input.size())
		std::abort();
	if (relmux::UrlDecode(relmux::UrlEncode(input)) != input)
		std::abort();
	// First byte splits the input into a key and a query.
	size_t split = size ? data[0] % (size + 1) : 0;
	std::string key = input.substr(0, split);
	std::string query = input.substr(split);
	std::string value = relmux::GetQueryParam(query, key);
	if (value.size() > query.size())
		std::abort();
	relmux::GetQueryParam(query, "code");
	return 0;
}
