/*
 * A function table for the camera source that records each runtime call on a `FakePeer` kept in
 * the `FakeRuntime` singleton under its mutex. `PeerCreate` copies the config, flattens ICE
 * servers to strings and, when `pump_callbacks` is set, starts a thread that drives every callback
 * every millisecond until `PeerDestroy` joins it. `SetOffer` and `AddCandidate` block while their
 * hold flag is set, count themselves as waiting and notify `changed`, so a test can wait until a
 * call is parked and then release it. Peers are never freed, so their records stay readable after
 * destruction.
 */
#include "fake_runtime_table.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace camera_test {

namespace {

// Only this object's address is used, as the runtime handle that `PeerCreate` checks.
int runtime_object;

std::string Or(const char *text)
{
	return text ? text : "-";
}

void Pump(FakePeer *peer)
{
	const float samples[480] = {};
	const float *planes[2] = {samples, samples};
	const relmux_video_frame_t &frame = BlackFrame();
	void *user = peer->config.user_data;
	int round = 0;
	while (!peer->stop.load()) {
		peer->config.on_state(user, round % 7, 1);
		peer->config.on_video_frame(user, &frame);
		peer->config.on_audio(user, planes, 2, 480, 48000);
		const std::string candidate =
		    "candidate:" + std::to_string(round) + " 1 udp 2122260223 10.0.0." + std::to_string(round % 250 + 1) +
		    " 5" + std::to_string(1000 + round % 8000) + " typ host";
		// A gathering's worth of candidates, then media only.
		if (round < 8)
			peer->config.on_local_candidate(user, (round & 1) ? "0" : nullptr, 0, candidate.c_str());
		++round;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

// The copied config keeps no pointer into the caller's server array. Each server becomes
// "url|user|credential" with "-" for a null field. The pump thread starts only after the peer is
// stored and the lock is released.
int32_t PeerCreate(relmux_runtime_t *runtime, const relmux_peer_config_t *config, relmux_peer_t **out)
{
	auto &fake = FakeRuntime::Get();
	if (runtime != fake.Handle() || !config || !out)
		return RELMUX_ERR_INVALID_ARG;
	auto peer = std::make_unique<FakePeer>();
	peer->config = *config;
	peer->config.ice_servers = nullptr;
	for (size_t i = 0; i < config->ice_server_count; ++i) {
		const relmux_ice_server_t &s = config->ice_servers[i];
		peer->ice_urls.push_back(Or(s.url) + "|" + Or(s.username) + "|" + Or(s.credential));
	}
	FakePeer *raw = peer.get();
	{
		std::lock_guard lock(fake.mutex);
		fake.peers.push_back(std::move(peer));
		++fake.live_peers;
	}
	if (fake.pump_callbacks.load())
		raw->pump = std::thread(Pump, raw);
	*out = reinterpret_cast<relmux_peer_t *>(raw);
	fake.changed.notify_all();
	return RELMUX_OK;
}

// The pump is stopped and joined before the peer is marked destroyed, so no callback runs after
// this returns. The peer object itself stays in `peers`.
void PeerDestroy(relmux_peer_t *handle)
{
	auto *peer = reinterpret_cast<FakePeer *>(handle);
	if (!peer)
		return;
	peer->stop.store(true);
	if (peer->pump.joinable())
		peer->pump.join();
	auto &fake = FakeRuntime::Get();
	{
		std::lock_guard lock(fake.mutex);
		peer->destroyed = true;
		--fake.live_peers;
	}
	fake.changed.notify_all();
}

// The offer is recorded before its content is checked. An offer containing "refuse" returns
// `RELMUX_ERR_SDP` and sets no answer. Any other offer gets a `strdup`'ed "answer to " plus the
// offer, which the caller releases through `FreeString`.
int32_t SetOffer(relmux_peer_t *handle, const char *offer, char **answer)
{
	auto *peer = reinterpret_cast<FakePeer *>(handle);
	auto &fake = FakeRuntime::Get();
	{
		std::unique_lock lock(fake.mutex);
		++fake.answers_waiting;
		fake.changed.notify_all();
		fake.changed.wait(lock, [&] { return !fake.hold_answers; });
		--fake.answers_waiting;
		peer->offers.push_back(offer ? offer : "");
	}
	if (offer && std::strstr(offer, "refuse"))
		return RELMUX_ERR_SDP;
	const std::string text = std::string("answer to ") + (offer ? offer : "");
	*answer = strdup(text.c_str());
	return RELMUX_OK;
}

// The destroyed check comes after the hold is released, so a call parked across `PeerDestroy`
// still aborts. Records take the form "mid|index|candidate", for example "-|0|c" for a null mid.
int32_t AddCandidate(relmux_peer_t *handle, const char *mid, int32_t index, const char *candidate)
{
	auto *peer = reinterpret_cast<FakePeer *>(handle);
	auto &fake = FakeRuntime::Get();
	std::unique_lock lock(fake.mutex);
	++fake.candidates_waiting;
	fake.changed.notify_all();
	fake.changed.wait(lock, [&] { return !fake.hold_candidates; });
	--fake.candidates_waiting;
	if (peer->destroyed)
		std::abort(); // a call on a destroyed peer
	peer->remote_candidates.push_back(Or(mid) + "|" + std::to_string(index) + "|" + Or(candidate));
	fake.changed.notify_all();
	return RELMUX_OK;
}

int32_t SetJitter(relmux_peer_t *handle, int32_t preset)
{
	std::lock_guard lock(FakeRuntime::Get().mutex);
	reinterpret_cast<FakePeer *>(handle)->jitter_presets.push_back(preset);
	return RELMUX_OK;
}

int32_t SetRotation(relmux_peer_t *handle, int32_t degrees)
{
	std::lock_guard lock(FakeRuntime::Get().mutex);
	reinterpret_cast<FakePeer *>(handle)->rotations.push_back(degrees);
	return RELMUX_OK;
}

// Ignores the handle and fills the same fixed figures for every peer.
int32_t GetTelemetry(relmux_peer_t *, relmux_telemetry_t *out)
{
	out->ice_state = 2;
	out->path_type = 1;
	out->width = 1280;
	out->height = 720;
	std::strcpy(out->decoder_name, "FFmpeg-H264");
	return RELMUX_OK;
}

void FreeString(char *s)
{
	std::free(s);
}

// Size and ABI version come first. The slots before `PeerCreate` and the one before `GetTelemetry`
// are null.
const relmux_vtable_t kTable = {
    sizeof(relmux_vtable_t), RELMUX_ABI_VERSION, nullptr, nullptr, nullptr, PeerCreate, PeerDestroy, SetOffer,
    AddCandidate, SetJitter, SetRotation, nullptr, GetTelemetry, FreeString,
};

} // namespace

FakeRuntime &FakeRuntime::Get()
{
	static FakeRuntime instance;
	return instance;
}

const relmux_vtable_t *FakeRuntime::Table()
{
	return &kTable;
}

relmux_runtime_t *FakeRuntime::Handle()
{
	return reinterpret_cast<relmux_runtime_t *>(&runtime_object);
}

// The flag changes under the mutex and waiters are woken after it is released. Parked calls then
// re-check the flag.
void FakeRuntime::HoldCandidates(bool hold)
{
	{
		std::lock_guard lock(mutex);
		hold_candidates = hold;
	}
	changed.notify_all();
}

void FakeRuntime::HoldAnswers(bool hold)
{
	{
		std::lock_guard lock(mutex);
		hold_answers = hold;
	}
	changed.notify_all();
}

// The pointer stays valid for the process, since `peers` is only appended to.
FakePeer *FakeRuntime::Last()
{
	std::lock_guard lock(mutex);
	return peers.empty() ? nullptr : peers.back().get();
}

int FakeRuntime::LivePeers()
{
	std::lock_guard lock(mutex);
	return live_peers;
}

size_t FakeRuntime::PeerCount()
{
	std::lock_guard lock(mutex);
	return peers.size();
}

// Built once on first use. All three planes share one zeroed 256-byte buffer, with luma stride 16
// and chroma stride 8.
const relmux_video_frame_t &BlackFrame()
{
	static const uint8_t plane[16 * 16] = {};
	static const relmux_video_frame_t frame = [] {
		relmux_video_frame_t f{};
		f.pixel_format = 2;
		f.planes[0] = f.planes[1] = f.planes[2] = plane;
		f.strides[0] = 16;
		f.strides[1] = f.strides[2] = 8;
		f.width = 16;
		f.height = 16;
		return f;
	}();
	return frame;
}

} // namespace camera_test
