// libFuzzer target: the vault's decrypted text through the acceptance rules, and back.
#include "services/settings/vault_codec.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	relmux::ServiceSettings s;
	s.email = "untouched";
	std::string error;
	if (!relmux::ParseSettings(text, &s, &error)) {
		if (s.email != "untouched" || error.empty())
			std::abort();
		return 0;
	}
	// Whatever was accepted saves and loads back to the same record.
	relmux::ServiceSettings again;
	if (!relmux::ParseSettings(relmux::SerializeSettings(s), &again, nullptr) || !(again == s))
		std::abort();
	return 0;
}
