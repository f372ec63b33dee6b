#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "services/signaling/signaling_bond_types.hpp"
#include "services/signaling/source_signaling_target.hpp"

namespace relmux {

// Texts of the messages sent over the signaling socket. Every builder returns one compact JSON
// object with keys in ascending byte order at every level and non-ASCII text as raw UTF-8; req_id
// is the message's fresh request id. A builder returns an empty string when a field is not valid
// UTF-8, so no partial or mangled message is ever sent.

// The keep-alive, sent as is.
inline constexpr std::string_view kKeepAliveText = R"({"type":"ping"})";

struct RegisterSourceFields {
	std::string receiver_instance_id;
	std::string source_uuid;
	std::string channel_code;
	std::string source_label;
	std::string network_mode;
	bool allow_remote_takeover = false;
	// Advertised only when 1024 or more.
	uint16_t udp_port_hint = 0;
};

// Reads the fields of a register_source announcement from a source, once each, in this order:
// port hint, instance id, UUID, code, label, network mode, takeover. When assigned_uuid and assigned_code are given
// (the announcement made right at registration) they stand in for the source's own UUID and code getters.
RegisterSourceFields ReadRegisterSourceFields(ISourceSignalingTarget &target,
					      const std::function<std::string()> &receiver_instance_id,
					      const std::string *assigned_uuid = nullptr,
					      const std::string *assigned_code = nullptr);

// The custom TURN server offered in pair_accept; sent only when all three are non-empty.
struct CustomTurnServer {
	std::string url;
	std::string username;
	std::string credential;
};

std::string BuildRegisterSource(const std::string &req_id, const RegisterSourceFields &fields);
std::string BuildUnregisterSource(const std::string &req_id, const std::string &receiver_instance_id,
				  const std::string &source_uuid);
// previous_channel_code is sent only when previous_code is not empty.
std::string BuildChannelRegenerated(const std::string &req_id, const std::string &receiver_instance_id,
				    const std::string &source_uuid, const std::string &new_code,
				    const std::string &previous_code);
// custom_turn null means the caller did not ask for it; bond_config may be null.
std::string BuildPairAccept(const std::string &req_id, const std::string &source_uuid, const std::string &session_id,
			    const std::string &device_id, const CustomTurnServer *custom_turn,
			    const BondConfig *bond_config);
std::string BuildPairReject(const std::string &req_id, const std::string &source_uuid, const std::string &session_id,
			    const std::string &device_id, int status_code, const std::string &error_code,
			    const std::string &message, const std::string &active_device_name);
std::string BuildSdpAnswer(const std::string &req_id, const std::string &session_id, const std::string &source_uuid,
			   const std::string &sdp);
std::string BuildIceCandidate(const std::string &req_id, const std::string &session_id, const std::string &source_uuid,
			      const std::string &sdp_mid, int sdp_mline_index, const std::string &candidate);
std::string BuildUnpair(const std::string &req_id, const std::string &session_id, const std::string &source_uuid,
			const std::string &reason);

} // namespace relmux
