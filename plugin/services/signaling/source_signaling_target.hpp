#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "services/signaling/signaling_bond_types.hpp"

namespace relmux {

// What a camera source offers the service manager. The getters may be called on any thread
// (ListSources calls the first three while holding the registry lock, so they must not call back
// into the registry); the handlers run only on the WebSocket receive thread, one message at a time.
class ISourceSignalingTarget {
public:
	virtual ~ISourceSignalingTarget() = default;

	virtual std::string GetSourceUuid() = 0;
	virtual std::string GetChannelCode() = 0;
	virtual std::string GetSourceLabel() = 0;
	// "lan_only", "internet_only" or "auto".
	virtual std::string GetNetworkMode() = 0;
	virtual bool AllowsRemoteTakeover() = 0;
	virtual bool UsesGlobalTurn() = 0;
	// Below 1024 means no hint.
	virtual uint16_t GetUdpPortHint() = 0;

	virtual void OnPairRequest(const std::string &session_id, const std::string &device_id,
				   const std::string &device_name, bool force_takeover) = 0;
	virtual void OnSdpOffer(const std::string &session_id, const std::string &sdp, bool ice_restart,
				bool use_pweave) = 0;
	virtual void OnRemoteIceCandidate(const std::string &session_id, const std::string &sdp_mid,
					  int sdp_mline_index, const std::string &candidate) = 0;
	virtual void OnBondCandidates(const std::string &session_id, const std::vector<BondEndpoint> &endpoints) = 0;
	virtual void OnUnpair(const std::string &session_id, const std::string &reason) = 0;
	virtual void OnChannelRegenerated(const std::string &session_id) = 0;
	virtual void OnPeerSignalingOffline(const std::string &session_id) = 0;
};

// One entry of the source list shown by the settings dialog.
struct SourceSummary {
	std::string source_uuid;
	std::string channel_code;
	std::string source_label;
};

} // namespace relmux
