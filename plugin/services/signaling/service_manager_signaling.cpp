#include "services/signaling/service_manager.hpp"

#include "services/settings/identifiers.hpp"
#include "services/signaling/signal_dispatch.hpp"
#include "services/signaling/signaling_messages.hpp"

// The manager's side of the signaling protocol: the source registry, announcements, the outbound
// messages and the dispatch of inbound ones. No lock of the manager is held while a source is
// called or a message is sent; sources called outside the registry lock are pinned (see
// SourceRegistry), so a source that unregisters meanwhile is waited for rather than reached later.

namespace relmux {

namespace {

void SendBuilt(RelMuxServiceManager &manager, const std::string &text)
{
	// An empty text could not be built (not UTF-8): nothing goes out.
	if (!text.empty())
		manager.SendSignal(text);
}

} // namespace

void RelMuxServiceManager::AnnounceSources()
{
	// Each source is read under its pin, and every pin goes before anything is sent: a source
	// being destroyed waits for its pin, never for a socket write.
	std::vector<std::string> messages;
	for (SourceRegistry::SourcePin &source : registry.PinAll()) {
		auto fields = ReadRegisterSourceFields(*source.get(), [this] { return GetReceiverInstanceId(); });
		source.Release();
		messages.push_back(BuildRegisterSource(MakeUuid(), fields));
	}
	for (const std::string &text : messages)
		SendBuilt(*this, text);
}

void RelMuxServiceManager::OnSignalMessage(const std::string &text)
{
	DispatchSignalMessage(text, registry);
}

void RelMuxServiceManager::RegisterSource(ISourceSignalingTarget *target, const std::string &wanted_uuid,
					  const std::string &wanted_code, std::string *out_uuid, std::string *out_code)
{
	if (!registry.Register(target, wanted_uuid, wanted_code, out_uuid, out_code))
		return;
	if (!IsConnected() || !Client())
		return;
	const std::string uuid = *out_uuid;
	const std::string code = *out_code;
	auto fields = ReadRegisterSourceFields(
	    *target, [this] { return GetReceiverInstanceId(); }, &uuid, &code);
	SendBuilt(*this, BuildRegisterSource(MakeUuid(), fields));
}

void RelMuxServiceManager::UnregisterSource(ISourceSignalingTarget *target)
{
	if (!target)
		return;
	const std::string uuid = target->GetSourceUuid();
	registry.Unregister(target);
	if (!IsConnected() || !Client() || uuid.empty())
		return;
	SendBuilt(*this, BuildUnregisterSource(MakeUuid(), GetReceiverInstanceId(), uuid));
}

void RelMuxServiceManager::ReRegisterSource(ISourceSignalingTarget *target)
{
	if (target && IsConnected())
		SendRegisterSource(target);
}

void RelMuxServiceManager::NotifyChannelRegenerated(ISourceSignalingTarget *target, const std::string &previous_code,
						    const std::string &new_code)
{
	if (!target)
		return;
	registry.MoveChannelCode(target, previous_code, new_code);
	if (!IsConnected() || !Client())
		return;
	const std::string uuid = target->GetSourceUuid();
	SendBuilt(*this, BuildChannelRegenerated(MakeUuid(), GetReceiverInstanceId(), uuid, new_code, previous_code));
}

std::vector<SourceSummary> RelMuxServiceManager::ListSources()
{
	return registry.List();
}

void RelMuxServiceManager::SendRegisterSource(ISourceSignalingTarget *target)
{
	if (!target || !Client() || !IsConnected())
		return;
	auto fields = ReadRegisterSourceFields(*target, [this] { return GetReceiverInstanceId(); });
	SendBuilt(*this, BuildRegisterSource(MakeUuid(), fields));
}

// The five below are built whenever the client exists; the client drops them while closed.

void RelMuxServiceManager::SendPairAccept(const std::string &source_uuid, const std::string &session_id,
					  const std::string &device_id, bool include_custom_turn,
					  const BondConfig *bond_config)
{
	if (!Client())
		return;
	CustomTurnServer turn;
	if (include_custom_turn) {
		const ServiceSettings copy = GetSettings();
		turn = {copy.custom_turn_url, copy.custom_turn_username, copy.custom_turn_credential};
	}
	SendBuilt(*this, BuildPairAccept(MakeUuid(), source_uuid, session_id, device_id,
					 include_custom_turn ? &turn : nullptr, bond_config));
}

void RelMuxServiceManager::SendPairReject(const std::string &source_uuid, const std::string &session_id,
					  const std::string &device_id, int status_code, const std::string &error_code,
					  const std::string &message, const std::string &active_device_name)
{
	if (!Client())
		return;
	SendBuilt(*this, BuildPairReject(MakeUuid(), source_uuid, session_id, device_id, status_code, error_code,
					 message, active_device_name));
}

void RelMuxServiceManager::SendSdpAnswer(const std::string &session_id, const std::string &source_uuid,
					 const std::string &sdp)
{
	if (!Client())
		return;
	SendBuilt(*this, BuildSdpAnswer(MakeUuid(), session_id, source_uuid, sdp));
}

void RelMuxServiceManager::SendIceCandidate(const std::string &session_id, const std::string &source_uuid,
					    const std::string &sdp_mid, int sdp_mline_index,
					    const std::string &candidate)
{
	if (!Client())
		return;
	SendBuilt(*this, BuildIceCandidate(MakeUuid(), session_id, source_uuid, sdp_mid, sdp_mline_index, candidate));
}

void RelMuxServiceManager::SendUnpair(const std::string &session_id, const std::string &source_uuid,
				      const std::string &reason)
{
	if (!Client())
		return;
	SendBuilt(*this, BuildUnpair(MakeUuid(), session_id, source_uuid, reason));
}

} // namespace relmux
