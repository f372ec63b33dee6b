// Candidates both ways, filtered by the network mode, and the ICE connection state.

#include "peer/peer_internal.hpp"

#include "peer/candidate_filter.hpp"
#include "runtime.hpp"

#include <cstring>

namespace relmux {

using namespace peer_detail;

int32_t Peer::AddIceCandidate(const char *sdp_mid, int32_t sdp_mline_index, const char *candidate)
{
	if (!webrtc_ || destroyed_)
		return RELMUX_ERR_INVALID_ARG;
	std::string text = candidate;
	if (!PassesNetworkFilter(config_.network_mode, text))
		return RELMUX_OK;
	if (!IsWellFormedCandidate(text))
		return RELMUX_ERR_CANDIDATE;
	if (text.rfind("a=", 0) == 0)
		text.erase(0, 2);
	const std::string mid = sdp_mid ? sdp_mid : "";
	int32_t mline = sdp_mline_index;
	{
		std::lock_guard<std::mutex> lock(media_mutex_);
		if (!mid.empty()) {
			bool found = false;
			for (size_t i = 0; i < mids_.size() && !found; ++i) {
				if (mids_[i] == mid) {
					mline = static_cast<int32_t>(i);
					found = true;
				}
			}
			if (!found && remote_set_)
				return RELMUX_ERR_CANDIDATE;
		}
		if (remote_set_ && (mline < 0 || static_cast<size_t>(mline) >= mids_.size()))
			return RELMUX_ERR_CANDIDATE;
	}
	if (mline < 0)
		return RELMUX_ERR_CANDIDATE;
	runtime_->signaling_thread->Invoke(
	    [&] { g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline), text.c_str()); });
	return RELMUX_OK;
}

void Peer::HandleIceCandidate(guint mline, const char *candidate)
{
	if (destroyed_ || !candidate || !*candidate)
		return;
	WeakPeer weak = weak_from_this();
	runtime_->signaling_thread->Post([weak, mline, text = std::string(candidate)] {
		auto self = weak.lock();
		if (!self || self->destroyed_)
			return;
		if (!PassesNetworkFilter(self->config_.network_mode, text) || !self->config_.on_local_candidate)
			return;
		std::string mid;
		{
			std::lock_guard<std::mutex> lock(self->media_mutex_);
			if (mline < self->mids_.size())
				mid = self->mids_[mline];
		}
		self->config_.on_local_candidate(self->config_.user_data, mid.c_str(), static_cast<int32_t>(mline),
						 text.c_str());
	});
}

void Peer::HandleIceConnectionState(int state)
{
	WeakPeer weak = weak_from_this();
	runtime_->signaling_thread->Post([weak, state] {
		if (auto self = weak.lock())
			self->OnStateOnSignaling(state);
	});
}

void Peer::OnStateOnSignaling(int state)
{
	if (destroyed_)
		return;
	const int32_t ice_state = state >= 0 && state <= 5 ? state : 6;
	int32_t path_type;
	{
		std::lock_guard<std::mutex> lock(telemetry_mutex_);
		path_type = telemetry_.telemetry.path_type;
		telemetry_.telemetry.ice_state = ice_state;
	}
	if (ice_state == 2 || ice_state == 3)
		RequestStatsUpdate();
	if (!destroyed_ && config_.on_state)
		config_.on_state(config_.user_data, ice_state, path_type);
}

} // namespace relmux
