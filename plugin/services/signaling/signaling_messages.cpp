/*
 * Builds the text of each message sent over the signaling socket. Every builder fills a payload
 * object and hands it to Envelope, which adds type and req_id and serializes; nlohmann::json's
 * default object type is std::map, so keys come out sorted. ReadRegisterSourceFields gathers a
 * source's values before BuildRegisterSource turns them into text. Optional parts (port hint,
 * previous code, custom TURN, bond config, active device name) are written only when their values
 * pass the checks below.
 */
#include "services/signaling/signaling_messages.hpp"

#include <nlohmann/json.hpp>

namespace relmux {

namespace {

using Json = nlohmann::json; // std::map keys: ascending byte order at every level

// Port hints below this are left out of register_source.
constexpr uint16_t kLowestPortHint = 1024;
// A bond_config whose auth_token is shorter than this many bytes is not sent.
constexpr size_t kMinBondTokenLength = 16;
// Caps the endpoints written, counting only those kept, not those skipped.
constexpr size_t kMaxBondEndpoints = 16;

// Takes payload by value so callers can move it in.
std::string Envelope(const char *type, const std::string &req_id, Json payload)
{
	Json message = Json::object();
	message["type"] = type;
	message["req_id"] = req_id;
	message["payload"] = std::move(payload);
	// dump throws on text that is not valid UTF-8; catching Json::exception turns that into the
	// empty result that callers treat as "send nothing".
	try {
		// Compact, raw UTF-8; text that is not UTF-8 throws and the message is not sent at all.
		return message.dump();
	} catch (const Json::exception &) {
		return std::string();
	}
}

// Example: 20 endpoints, of which the third has port 0, give the 16 usable endpoints among the
// first 17; endpoints after those are never looked at.
Json BondConfigObject(const BondConfig &config)
{
	Json endpoints = Json::array();
	for (const BondEndpoint &endpoint : config.endpoints) {
		if (endpoints.size() >= kMaxBondEndpoints)
			break;
		// Entries with no IP or no port are dropped; kind is written even when empty.
		if (endpoint.ip.empty() || endpoint.port == 0)
			continue;
		Json entry = Json::object();
		entry["kind"] = endpoint.kind;
		entry["ip"] = endpoint.ip;
		entry["port"] = endpoint.port;
		if (!endpoint.label.empty())
			entry["label"] = endpoint.label;
		endpoints.push_back(std::move(entry));
	}
	Json object = Json::object();
	object["session_id"] = config.session_id;
	object["auth_token"] = config.auth_token;
	object["endpoints"] = std::move(endpoints);
	return object;
}

} // namespace

// Each getter runs once, in statement order; a getter whose value is supplied through
// assigned_uuid or assigned_code is not called at all.
RegisterSourceFields ReadRegisterSourceFields(ISourceSignalingTarget &target,
					      const std::function<std::string()> &receiver_instance_id,
					      const std::string *assigned_uuid, const std::string *assigned_code)
{
	RegisterSourceFields fields;
	fields.udp_port_hint = target.GetUdpPortHint();
	fields.receiver_instance_id = receiver_instance_id();
	// A non-null assigned pointer wins over the source's own getter.
	fields.source_uuid = assigned_uuid ? *assigned_uuid : target.GetSourceUuid();
	fields.channel_code = assigned_code ? *assigned_code : target.GetChannelCode();
	fields.source_label = target.GetSourceLabel();
	fields.network_mode = target.GetNetworkMode();
	fields.allow_remote_takeover = target.AllowsRemoteTakeover();
	return fields;
}

std::string BuildRegisterSource(const std::string &req_id, const RegisterSourceFields &fields)
{
	Json capabilities = Json::object();
	// Codecs and resolution are fixed, not read from the source.
	capabilities["codecs"] = Json::array({"H264_CBP", "H264_MAIN", "OPUS"});
	capabilities["max_resolution"] = "1920x1080";
	// Example: a hint of 0 or 800 leaves udp_port_hint out; 1024 or 5000 is sent.
	if (fields.udp_port_hint >= kLowestPortHint)
		capabilities["udp_port_hint"] = fields.udp_port_hint;

	Json payload = Json::object();
	payload["receiver_instance_id"] = fields.receiver_instance_id;
	payload["source_uuid"] = fields.source_uuid;
	payload["channel_code"] = fields.channel_code;
	payload["source_label"] = fields.source_label;
	payload["network_mode"] = fields.network_mode;
	payload["allow_remote_takeover"] = fields.allow_remote_takeover;
	payload["capabilities"] = std::move(capabilities);
	return Envelope("register_source", req_id, std::move(payload));
}

std::string BuildUnregisterSource(const std::string &req_id, const std::string &receiver_instance_id,
				  const std::string &source_uuid)
{
	Json payload = Json::object();
	payload["receiver_instance_id"] = receiver_instance_id;
	payload["source_uuid"] = source_uuid;
	return Envelope("unregister_source", req_id, std::move(payload));
}

std::string BuildChannelRegenerated(const std::string &req_id, const std::string &receiver_instance_id,
				    const std::string &source_uuid, const std::string &new_code,
				    const std::string &previous_code)
{
	Json payload = Json::object();
	payload["receiver_instance_id"] = receiver_instance_id;
	payload["source_uuid"] = source_uuid;
	payload["channel_code"] = new_code;
	if (!previous_code.empty())
		payload["previous_channel_code"] = previous_code;
	return Envelope("channel_regenerated", req_id, std::move(payload));
}

std::string BuildPairAccept(const std::string &req_id, const std::string &source_uuid, const std::string &session_id,
			    const std::string &device_id, const CustomTurnServer *custom_turn,
			    const BondConfig *bond_config)
{
	Json payload = Json::object();
	payload["session_id"] = session_id;
	payload["source_uuid"] = source_uuid;
	payload["device_id"] = device_id;
	// All three TURN fields must be non-empty; the URL goes out as a one-element urls array.
	if (custom_turn && !custom_turn->url.empty() && !custom_turn->username.empty() &&
	    !custom_turn->credential.empty()) {
		Json turn = Json::object();
		turn["urls"] = Json::array({custom_turn->url});
		turn["username"] = custom_turn->username;
		turn["credential"] = custom_turn->credential;
		payload["custom_turn"] = std::move(turn);
	}
	// A bond config with session_id 0 or a short token is dropped silently; pair_accept is still
	// built without it.
	if (bond_config && bond_config->session_id != 0 && bond_config->auth_token.size() >= kMinBondTokenLength)
		payload["bond_config"] = BondConfigObject(*bond_config);
	return Envelope("pair_accept", req_id, std::move(payload));
}

std::string BuildPairReject(const std::string &req_id, const std::string &source_uuid, const std::string &session_id,
			    const std::string &device_id, int status_code, const std::string &error_code,
			    const std::string &message, const std::string &active_device_name)
{
	Json payload = Json::object();
	payload["session_id"] = session_id;
	payload["source_uuid"] = source_uuid;
	payload["device_id"] = device_id;
	payload["status_code"] = status_code;
	payload["error_code"] = error_code;
	payload["message"] = message;
	if (!active_device_name.empty())
		payload["active_device_name"] = active_device_name;
	return Envelope("pair_reject", req_id, std::move(payload));
}

std::string BuildSdpAnswer(const std::string &req_id, const std::string &session_id, const std::string &source_uuid,
			   const std::string &sdp)
{
	Json payload = Json::object();
	payload["session_id"] = session_id;
	payload["source_uuid"] = source_uuid;
	payload["sdp"] = sdp;
	return Envelope("sdp_answer", req_id, std::move(payload));
}

std::string BuildIceCandidate(const std::string &req_id, const std::string &session_id, const std::string &source_uuid,
			      const std::string &sdp_mid, int sdp_mline_index, const std::string &candidate)
{
	Json payload = Json::object();
	payload["session_id"] = session_id;
	payload["source_uuid"] = source_uuid;
	payload["candidate"] = candidate;
	payload["sdp_mid"] = sdp_mid;
	payload["sdp_mline_index"] = sdp_mline_index;
	return Envelope("ice_candidate", req_id, std::move(payload));
}

std::string BuildUnpair(const std::string &req_id, const std::string &session_id, const std::string &source_uuid,
			const std::string &reason)
{
	Json payload = Json::object();
	payload["session_id"] = session_id;
	payload["source_uuid"] = source_uuid;
	payload["reason"] = reason;
	return Envelope("unpair", req_id, std::move(payload));
}

} // namespace relmux
