// libFuzzer target: one inbound signaling text through the dispatcher, with two registered sources
// ("U1", "U2") whose handlers check what they are given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "services/signaling/signal_dispatch.hpp"
#include "services/signaling/source_registry.hpp"

namespace {

// Getters return constants built from the uuid. Handlers only add up text lengths so that every
// string they receive is read, and they abort on input a handler must never get, which libFuzzer
// reports as a crash.
class CheckingTarget : public relmux::ISourceSignalingTarget {
public:
	explicit CheckingTarget(std::string uuid_) : uuid(std::move(uuid_)) {}
	std::string GetSourceUuid() override { return uuid; }
	std::string GetChannelCode() override { return "CAM-FUZZ-" + uuid; }
	std::string GetSourceLabel() override { return uuid; }
	std::string GetNetworkMode() override { return "auto"; }
	bool AllowsRemoteTakeover() override { return false; }
	bool UsesGlobalTurn() override { return false; }
	uint16_t GetUdpPortHint() override { return 0; }

	void OnPairRequest(const std::string &s, const std::string &d, const std::string &n, bool) override
	{
		Touch(s + d + n);
	}
	void OnSdpOffer(const std::string &s, const std::string &sdp, bool, bool) override { Touch(s + sdp); }
	void OnRemoteIceCandidate(const std::string &s, const std::string &mid, int, const std::string &c) override
	{
		Touch(s + mid + c);
	}
	void OnBondCandidates(const std::string &s, const std::vector<relmux::BondEndpoint> &endpoints) override
	{
		// The dispatcher must hand over only endpoints with an address and a non-zero port; any
		// other endpoint aborts the run.
		for (const relmux::BondEndpoint &e : endpoints) {
			if (e.ip.empty() || e.port == 0)
				abort();
		}
		Touch(s);
	}
	// Handlers may throw; the dispatcher must swallow it.
	void OnUnpair(const std::string &s, const std::string &reason) override
	{
		// A reason of "throw" makes the handler throw, so inputs can exercise the dispatcher's
		// exception handling. An exception that escapes the dispatcher ends the fuzz run.
		if (reason == "throw")
			throw std::runtime_error(s);
	}
	void OnChannelRegenerated(const std::string &s) override { Touch(s); }
	void OnPeerSignalingOffline(const std::string &s) override { Touch(s); }

private:
	// Touch only accumulates lengths into sum, so each byte is read; the total is never checked.
	void Touch(const std::string &text) { sum += text.size(); }
	std::string uuid;
	size_t sum = 0;
};

// Function-local statics build the registry and register both targets once, on the first input.
// Every later input reuses them, so each run sees the same two sources.
relmux::SourceRegistry &Registry()
{
	static CheckingTarget first("U1"), second("U2");
	static relmux::SourceRegistry registry([] { return std::string("fuzz-uuid"); },
					       [] { return std::string("CAM-FUZZ-ZZ"); });
	static const bool registered = [] {
		std::string uuid, code;
		// The uuid and code passed back through the out-parameters are thrown away here.
		registry.Register(&first, "U1", "CAM-ONE", &uuid, &code);
		registry.Register(&second, "U2", "CAM-TWO", &uuid, &code);
		return true;
	}();
	(void)registered;
	return registry;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The view aliases the fuzzer's buffer, which has no terminator, so the text goes on only with
	// its explicit size.
	const std::string_view text(reinterpret_cast<const char *>(data), size);
	relmux::DispatchSignalMessage(text, Registry());
	return 0;
}
