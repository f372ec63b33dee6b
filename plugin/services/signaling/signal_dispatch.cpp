/*
 * Turns one inbound signaling text into a typed message and hands it to the source it names.
 * DispatchSignalMessage parses the text with ParseInboundSignal, finds the target by source_uuid
 * in the registry, and calls the matching handler through DeliverInboundSignal. Decode throws on
 * malformed JSON or on a field of the wrong type, and ParseInboundSignal turns any throw into an
 * empty result, so a bad or unknown message is simply dropped. Every public function here is
 * noexcept and catches everything, so neither parsing nor a handler's failure reaches the calling
 * thread.
 */
#include "services/signaling/signal_dispatch.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace relmux {

namespace {

using Json = nlohmann::json;

// Thrown when a recognised message carries a field of the wrong JSON type: the message is dropped.
struct WrongFieldType {};

// A name not listed here makes Decode return nothing, so a message of an unknown type is ignored.
std::optional<InboundSignalType> TypeFromName(const std::string &name)
{
	if (name == "pair_request")
		return InboundSignalType::PairRequest;
	if (name == "sdp_offer")
		return InboundSignalType::SdpOffer;
	if (name == "ice_candidate")
		return InboundSignalType::IceCandidate;
	if (name == "bond_candidates")
		return InboundSignalType::BondCandidates;
	if (name == "unpair")
		return InboundSignalType::Unpair;
	if (name == "channel_regenerated")
		return InboundSignalType::ChannelRegenerated;
	if (name == "peer_signaling_offline")
		return InboundSignalType::PeerSignalingOffline;
	return std::nullopt;
}

// A present string key must hold a string (null included in "wrong").
std::string StringField(const Json &object, const char *key, const char *absent = "")
{
	auto it = object.find(key);
	if (it == object.end())
		return absent;
	// A missing key gives the default, but one of another type drops the whole message: {"sdp": 5}
	// is dropped, while a payload without "sdp" reads as "".
	if (!it->is_string())
		throw WrongFieldType{};
	return it->get<std::string>();
}

// A present boolean key must hold true or false; a number is not a boolean.
bool BoolField(const Json &object, const char *key)
{
	auto it = object.find(key);
	if (it == object.end())
		return false;
	if (!it->is_boolean())
		throw WrongFieldType{};
	return it->get<bool>();
}

// Any JSON integer, reduced to 32 bits; anything else counts as absent.
int LenientIndex(const Json &object, const char *key)
{
	auto it = object.find(key);
	// Lenient: a float such as 1.0, a string "0" and a missing key all read as 0 rather than
	// dropping the message.
	if (it == object.end() || !it->is_number_integer())
		return 0;
	// Checked before the signed case because is_number_integer is also true for unsigned values;
	// 4294967297 keeps its low 32 bits and reads as 1.
	if (it->is_number_unsigned())
		return static_cast<int32_t>(it->get<uint64_t>());
	return static_cast<int32_t>(it->get<int64_t>());
}

std::string LenientString(const Json &object, const char *key)
{
	auto it = object.find(key);
	if (it == object.end() || !it->is_string())
		return std::string();
	return it->get<std::string>();
}

// A number read as a 32-bit int: integers keep their low 32 bits, fractions are truncated toward
// zero, booleans are 0 or 1. A fraction outside the int range can be no port and reads as 0.
int32_t PortNumber(const Json &value)
{
	if (value.is_boolean())
		return value.get<bool>() ? 1 : 0;
	if (value.is_number_unsigned())
		return static_cast<int32_t>(value.get<uint64_t>());
	if (value.is_number_integer())
		return static_cast<int32_t>(value.get<int64_t>());
	if (value.is_number_float()) {
		// Fractions go toward zero: 8080.9 reads as 8080 and -0.5 as 0, which Endpoints then
		// rejects as a port.
		const double truncated = std::trunc(value.get<double>());
		// The range is checked on the double before the cast, because converting an out-of-range
		// double to int32_t is undefined; 3e10 reads as 0.
		if (!(truncated >= static_cast<double>(std::numeric_limits<int32_t>::min()) &&
		      truncated <= static_cast<double>(std::numeric_limits<int32_t>::max())))
			return 0;
		return static_cast<int32_t>(truncated);
	}
	throw WrongFieldType{};
}

std::vector<BondEndpoint> Endpoints(const Json &payload)
{
	std::vector<BondEndpoint> endpoints;
	auto list = payload.find("endpoints");
	if (list == payload.end() || !list->is_array())
		return endpoints;
	// Elements that are not objects are skipped, but a wrong-typed kind, ip or label inside an
	// object throws and drops the whole message.
	for (const Json &element : *list) {
		if (!element.is_object())
			continue;
		BondEndpoint endpoint;
		endpoint.kind = StringField(element, "kind");
		endpoint.ip = StringField(element, "ip");
		int32_t port = 0;
		if (auto it = element.find("port"); it != element.end())
			port = PortNumber(*it);
		endpoint.label = StringField(element, "label");
		// An entry with no ip or a port outside 1..65535 is skipped alone; 70000 and 0 are both
		// left out while the other entries are kept.
		if (endpoint.ip.empty() || port < 1 || port > 65535)
			continue;
		endpoint.port = static_cast<uint16_t>(port);
		endpoints.push_back(std::move(endpoint));
	}
	return endpoints;
}

std::optional<InboundSignal> Decode(std::string_view text)
{
	// Strict: exactly one value, no comments, strings must be valid UTF-8.
	const Json message = Json::parse(text.begin(), text.end(), nullptr, true, false);
	if (!message.is_object())
		return std::nullopt;

	auto type_it = message.find("type");
	// A missing "type" reads as an empty name, which TypeFromName does not know, so the message is
	// dropped below.
	if (type_it != message.end() && !type_it->is_string())
		return std::nullopt;
	const std::string type_name = type_it == message.end() ? std::string() : type_it->get<std::string>();

	auto payload_it = message.find("payload");
	if (payload_it == message.end() || !payload_it->is_object())
		return std::nullopt;
	const Json &payload = *payload_it;

	auto uuid_it = payload.find("source_uuid");
	if (uuid_it != payload.end() && !uuid_it->is_string())
		return std::nullopt;
	// Every type needs a non-empty source_uuid, since dispatch finds the target by it.
	if (uuid_it == payload.end() || uuid_it->get_ref<const std::string &>().empty())
		return std::nullopt;

	const std::optional<InboundSignalType> type = TypeFromName(type_name);
	if (!type)
		return std::nullopt;

	InboundSignal signal;
	signal.type = *type;
	signal.source_uuid = uuid_it->get<std::string>();
	// Read for every type; a non-string session_id drops the message.
	signal.session_id = StringField(payload, "session_id");
	switch (*type) {
	case InboundSignalType::PairRequest:
		signal.device_id = StringField(payload, "device_id");
		// Used when the key is absent, as "unpaired" is for an unpair reason.
		signal.device_name = StringField(payload, "device_name", "Android Camera");
		signal.force_takeover = BoolField(payload, "force_takeover");
		break;
	case InboundSignalType::SdpOffer:
		signal.sdp = StringField(payload, "sdp");
		signal.ice_restart = BoolField(payload, "ice_restart");
		signal.use_pweave = BoolField(payload, "use_pweave");
		break;
	case InboundSignalType::IceCandidate:
		signal.candidate = StringField(payload, "candidate");
		signal.sdp_mid = LenientString(payload, "sdp_mid");
		signal.sdp_mline_index = LenientIndex(payload, "sdp_mline_index");
		break;
	case InboundSignalType::BondCandidates:
		signal.endpoints = Endpoints(payload);
		break;
	case InboundSignalType::Unpair:
		signal.reason = StringField(payload, "reason", "unpaired");
		break;
	case InboundSignalType::ChannelRegenerated:
	case InboundSignalType::PeerSignalingOffline:
		break;
	}
	return signal;
}

} // namespace

std::optional<InboundSignal> ParseInboundSignal(std::string_view text) noexcept
{
	try {
		return Decode(text);
	} catch (...) {
		return std::nullopt;
	}
}

void DeliverInboundSignal(const InboundSignal &signal, ISourceSignalingTarget &target) noexcept
{
	try {
		switch (signal.type) {
		case InboundSignalType::PairRequest:
			target.OnPairRequest(signal.session_id, signal.device_id, signal.device_name,
					     signal.force_takeover);
			break;
		case InboundSignalType::SdpOffer:
			target.OnSdpOffer(signal.session_id, signal.sdp, signal.ice_restart, signal.use_pweave);
			break;
		case InboundSignalType::IceCandidate:
			target.OnRemoteIceCandidate(signal.session_id, signal.sdp_mid, signal.sdp_mline_index,
						    signal.candidate);
			break;
		case InboundSignalType::BondCandidates:
			target.OnBondCandidates(signal.session_id, signal.endpoints);
			break;
		case InboundSignalType::Unpair:
			target.OnUnpair(signal.session_id, signal.reason);
			break;
		case InboundSignalType::ChannelRegenerated:
			target.OnChannelRegenerated(signal.session_id);
			break;
		case InboundSignalType::PeerSignalingOffline:
			target.OnPeerSignalingOffline(signal.session_id);
			break;
		}
	} catch (...) {
		// The handler's failure stays with the handler; the next message is handled as usual.
	}
}

void DispatchSignalMessage(std::string_view text, SourceRegistry &registry) noexcept
{
	try {
		std::optional<InboundSignal> signal = ParseInboundSignal(text);
		if (!signal)
			return;
		// The pin is empty when no registered source has this uuid. While it lives, an
		// unregistering source waits for this delivery to return rather than being reached after
		// it is gone.
		SourceRegistry::SourcePin target = registry.Find(signal->source_uuid);
		if (!target)
			return;
		// A throw from the handler stops inside DeliverInboundSignal, so only allocation failure
		// can reach the outer catch.
		DeliverInboundSignal(*signal, *target.get());
	} catch (...) {
		// Only allocation can fail here; the message is lost.
	}
}

} // namespace relmux
