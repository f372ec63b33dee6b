#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/signaling/signaling_bond_types.hpp"
#include "services/signaling/source_registry.hpp"
#include "services/signaling/source_signaling_target.hpp"

namespace relmux {

// The seven inbound message types that a camera source handles.
enum class InboundSignalType {
	PairRequest,
	SdpOffer,
	IceCandidate,
	BondCandidates,
	Unpair,
	ChannelRegenerated,
	PeerSignalingOffline,
};

// One inbound message, decoded with its defaults filled in. Only the fields of its type are used.
struct InboundSignal {
	InboundSignalType type = InboundSignalType::PairRequest;
	std::string source_uuid;
	std::string session_id;
	// pair_request
	std::string device_id;
	std::string device_name;
	bool force_takeover = false;
	// sdp_offer
	std::string sdp;
	bool ice_restart = false;
	bool use_pweave = false;
	// ice_candidate
	std::string candidate;
	std::string sdp_mid;
	int sdp_mline_index = 0;
	// bond_candidates
	std::vector<BondEndpoint> endpoints;
	// unpair
	std::string reason;
};

// Decodes one inbound text. Empty for anything that must be ignored: text that is not exactly one
// JSON object, a type outside the seven, a missing or non-object payload, a missing or empty
// source_uuid, or a field of the wrong JSON type.
std::optional<InboundSignal> ParseInboundSignal(std::string_view text) noexcept;

// Calls the handler that matches the message on target; whatever the handler throws is swallowed.
void DeliverInboundSignal(const InboundSignal &signal, ISourceSignalingTarget &target) noexcept;

// Decodes text and hands it to the source registered under its source_uuid, if any. The source
// stays pinned (see SourceRegistry) while its handler runs; no registry lock is held meanwhile.
void DispatchSignalMessage(std::string_view text, SourceRegistry &registry) noexcept;

} // namespace relmux
