#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "services/signaling/source_signaling_target.hpp"

namespace relmux::test_support {

// A source that answers its getters from fields and writes every handler call down as one line,
// e.g. "pair_request|s1|d1|Android Camera|false".
class RecordingTarget : public ISourceSignalingTarget {
public:
	RecordingTarget() = default;
	RecordingTarget(std::string uuid_, std::string code_, std::string label_ = "Cam")
	    : uuid(std::move(uuid_)), code(std::move(code_)), label(std::move(label_))
	{
	}

	// Locked copies the string under the mutex, so a getter never reads a uuid or code halfway
	// through a SetUuid or SetCode. Writing the public fields directly skips the lock, so those
	// writes belong before the target is handed to other threads.
	std::string GetSourceUuid() override { return Locked(uuid); }
	std::string GetChannelCode() override { return Locked(code); }
	std::string GetSourceLabel() override { return Locked(label); }
	std::string GetNetworkMode() override { return Locked(network_mode); }
	bool AllowsRemoteTakeover() override { return takeover; }
	bool UsesGlobalTurn() override { return false; }
	uint16_t GetUdpPortHint() override { return port_hint; }

	void OnPairRequest(const std::string &session_id, const std::string &device_id, const std::string &device_name,
			   bool force_takeover) override
	{
		Record("pair_request|" + session_id + "|" + device_id + "|" + device_name + "|" + Bool(force_takeover));
	}
	void OnSdpOffer(const std::string &session_id, const std::string &sdp, bool ice_restart,
			bool use_pweave) override
	{
		Record("sdp_offer|" + session_id + "|" + sdp + "|" + Bool(ice_restart) + "|" + Bool(use_pweave));
	}
	void OnRemoteIceCandidate(const std::string &session_id, const std::string &sdp_mid, int sdp_mline_index,
				  const std::string &candidate) override
	{
		Record("ice_candidate|" + session_id + "|" + sdp_mid + "|" + std::to_string(sdp_mline_index) + "|" +
		       candidate);
	}
	void OnBondCandidates(const std::string &session_id, const std::vector<BondEndpoint> &endpoints) override
	{
		std::string line = "bond_candidates|" + session_id + "|";
		for (const BondEndpoint &e : endpoints)
			line += "[" + e.kind + "," + e.ip + "," + std::to_string(e.port) + "," + e.label + "]";
		Record(line);
	}
	void OnUnpair(const std::string &session_id, const std::string &reason) override
	{
		Record("unpair|" + session_id + "|" + reason);
	}
	void OnChannelRegenerated(const std::string &session_id) override
	{
		Record("channel_regenerated|" + session_id);
	}
	void OnPeerSignalingOffline(const std::string &session_id) override
	{
		Record("peer_signaling_offline|" + session_id);
	}

	// Returns a copy, so the caller can inspect it while handlers keep recording on other threads.
	std::vector<std::string> Calls()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return calls;
	}
	void SetUuid(const std::string &value)
	{
		std::lock_guard<std::mutex> lock(mutex);
		uuid = value;
	}
	void SetCode(const std::string &value)
	{
		std::lock_guard<std::mutex> lock(mutex);
		code = value;
	}

	std::string uuid;
	std::string code;
	std::string label = "Cam";
	std::string network_mode = "auto";
	bool takeover = false;
	uint16_t port_hint = 0;

protected:
	// Virtual so a derived target can hook every handler call. An override that never calls this
	// base version leaves the list from Calls empty.
	virtual void Record(const std::string &line)
	{
		std::lock_guard<std::mutex> lock(mutex);
		calls.push_back(line);
	}

private:
	// Spells the flag as "true" or "false", so the recorded lines are plain text that tests can
	// compare exactly.
	static std::string Bool(bool value) { return value ? "true" : "false"; }
	std::string Locked(const std::string &field)
	{
		std::lock_guard<std::mutex> lock(mutex);
		return field;
	}

	std::mutex mutex;
	std::vector<std::string> calls;
};

} // namespace relmux::test_support
