// libFuzzer target: arbitrary bytes as the fields of every outbound message. A message is either
// not built at all (a field is not UTF-8) or is one JSON object that reads back to exactly the
// fields it was built from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/signaling/signaling_messages.hpp"

namespace {

using Json = nlohmann::json;

// Splits the input at 0xFF bytes into fields (0xFF never occurs in UTF-8).
std::vector<std::string> Fields(const uint8_t *data, size_t size)
{
	std::vector<std::string> fields(1);
	for (size_t i = 0; i < size; i++) {
		if (data[i] == 0xFF)
			fields.emplace_back();
		else
			fields.back().push_back(static_cast<char>(data[i]));
	}
	fields.resize(8);
	return fields;
}

void Require(bool condition)
{
	if (!condition)
		abort();
}

// Parses a built text and checks the envelope; null when nothing was built.
Json Check(const std::string &text, const char *type)
{
	if (text.empty())
		return nullptr;
	Json message = Json::parse(text);
	Require(message.is_object() && message.size() == 3);
	Require(message["type"] == type && message["req_id"] == "r");
	Require(message.dump() == text); // compact, sorted, raw UTF-8
	return message["payload"];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::vector<std::string> f = Fields(data, size);
	const uint16_t number = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;

	relmux::RegisterSourceFields fields{f[0], f[1], f[2], f[3], f[4], (number & 1) != 0, number};
	if (Json p = Check(relmux::BuildRegisterSource("r", fields), "register_source"); !p.is_null()) {
		Require(p["source_label"] == f[3] && p["source_uuid"] == f[1] && p["channel_code"] == f[2]);
		Require(p["capabilities"].contains("udp_port_hint") == (number >= 1024));
	}
	if (Json p = Check(relmux::BuildChannelRegenerated("r", f[0], f[1], f[2], f[3]), "channel_regenerated");
	    !p.is_null())
		Require(p.contains("previous_channel_code") == !f[3].empty());

	relmux::CustomTurnServer turn{f[4], f[5], f[6]};
	relmux::BondConfig bond;
	bond.session_id = number;
	bond.auth_token = f[7];
	for (size_t i = 0; i < 20; i++)
		bond.endpoints.push_back({f[i % 8], f[(i + 1) % 8], static_cast<uint16_t>(number + i), f[(i + 2) % 8]});
	if (Json p = Check(relmux::BuildPairAccept("r", f[0], f[1], f[2], &turn, &bond), "pair_accept"); !p.is_null()) {
		Require(p.contains("custom_turn") == (!f[4].empty() && !f[5].empty() && !f[6].empty()));
		Require(p.contains("bond_config") == (number != 0 && f[7].size() >= 16));
		if (p.contains("bond_config")) {
			Require(p["bond_config"]["endpoints"].size() <= 16);
			for (const Json &e : p["bond_config"]["endpoints"])
				Require(e["ip"] != "" && e["port"] != 0 && (!e.contains("label") || e["label"] != ""));
		}
	}
	if (Json p = Check(relmux::BuildPairReject("r", f[0], f[1], f[2], number, f[3], f[4], f[5]), "pair_reject");
	    !p.is_null())
		Require(p["message"] == f[4] && p.contains("active_device_name") == !f[5].empty());
	if (Json p = Check(relmux::BuildSdpAnswer("r", f[0], f[1], f[2]), "sdp_answer"); !p.is_null())
		Require(p["sdp"] == f[2]);
	if (Json p = Check(relmux::BuildIceCandidate("r", f[0], f[1], f[2], -number, f[3]), "ice_candidate");
	    !p.is_null())
		Require(p["sdp_mline_index"] == -static_cast<int>(number) && p["candidate"] == f[3]);
	if (Json p = Check(relmux::BuildUnpair("r", f[0], f[1], f[2]), "unpair"); !p.is_null())
		Require(p["reason"] == f[2]);
	Check(relmux::BuildUnregisterSource("r", f[0], f[1]), "unregister_source");
	return 0;
}
