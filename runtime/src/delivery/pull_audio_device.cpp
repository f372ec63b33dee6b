#include "delivery/pull_audio_device.hpp"

#include "platform/thread_name.hpp"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace relmux {

namespace {

constexpr long kPeriodNs = 10 * 1000 * 1000;
// Periods the thread may make up for after it was kept from running; beyond this the
// missed audio is left to the receive side's own buffering.
constexpr uint64_t kMaxCatchUpPeriods = 5;

timespec AddNs(timespec t, long ns)
{
	t.tv_nsec += ns;
	while (t.tv_nsec >= 1000000000L) {
		t.tv_nsec -= 1000000000L;
		++t.tv_sec;
	}
	return t;
}

int64_t NowUs()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

} // namespace

RelmuxPullAudioDeviceModule::~RelmuxPullAudioDeviceModule()
{
	StopPlayout();
	Terminate();
}

int32_t RelmuxPullAudioDeviceModule::Init()
{
	initialized_ = true;
	return 0;
}

int32_t RelmuxPullAudioDeviceModule::Terminate()
{
	StopPlayout();
	initialized_ = false;
	return 0;
}

int32_t RelmuxPullAudioDeviceModule::InitPlayout()
{
	playout_initialized_ = true;
	return 0;
}

int32_t RelmuxPullAudioDeviceModule::StartPlayout()
{
	std::lock_guard<std::mutex> lock(thread_mutex_);
	if (playing_)
		return 0;
	stop_requested_ = false;
	playing_ = true;
	try {
		pull_thread_ = std::thread([this] { PullLoop(); });
	} catch (const std::system_error &) {
		playing_ = false;
		return -1;
	}
	return 0;
}

int32_t RelmuxPullAudioDeviceModule::StopPlayout()
{
	std::thread thread;
	{
		std::lock_guard<std::mutex> lock(thread_mutex_);
		if (!playing_ && !pull_thread_.joinable())
			return 0;
		stop_requested_ = true;
		playing_ = false;
		thread = std::move(pull_thread_);
	}
	// Joined outside the lock: at most the step in progress plus one timer period.
	if (thread.joinable())
		thread.join();
	return 0;
}

int32_t RelmuxPullAudioDeviceModule::StereoPlayoutIsAvailable(bool *available) const
{
	if (available)
		*available = true;
	return 0;
}

int32_t RelmuxPullAudioDeviceModule::SetStereoPlayout(bool enable)
{
	std::lock_guard<std::mutex> lock(transport_mutex_);
	stereo_playout_ = enable;
	return 0;
}

int32_t RelmuxPullAudioDeviceModule::StereoPlayout(bool *enabled)
{
	std::lock_guard<std::mutex> lock(transport_mutex_);
	if (enabled)
		*enabled = stereo_playout_;
	return 0;
}

int32_t RelmuxPullAudioDeviceModule::PlayoutDelay(uint16_t *delay_ms) const
{
	if (delay_ms)
		*delay_ms = 0;
	return 0;
}

void RelmuxPullAudioDeviceModule::AddTrack(AudioTrackSource *track, AudioDataSink *sink)
{
	if (!track)
		return;
	std::lock_guard<std::mutex> lock(transport_mutex_);
	tracks_.push_back(Track{track, sink});
}

void RelmuxPullAudioDeviceModule::RemoveTrack(AudioTrackSource *track)
{
	std::lock_guard<std::mutex> lock(transport_mutex_);
	std::erase_if(tracks_, [track](const Track &t) { return t.source == track; });
}

void RelmuxPullAudioDeviceModule::PullOnce(int16_t *buffer, int64_t at_us)
{
	std::lock_guard<std::mutex> lock(transport_mutex_);
	for (const Track &track : tracks_) {
		// Whatever the track lacks is silence, so every sink gets a full block each period.
		memset(buffer, 0, kFramesPerPull * kChannels * sizeof(int16_t));
		track.source->PullInterleavedAt(buffer, kFramesPerPull, at_us);
		if (track.sink)
			track.sink->OnData(buffer, kSampleRate, kChannels, kFramesPerPull);
	}
	pull_count_.fetch_add(1, std::memory_order_relaxed);
}

void RelmuxPullAudioDeviceModule::PullLoop()
{
	platform::SetCurrentThreadName("norvane_audio");
	std::array<int16_t, kFramesPerPull * kChannels> buffer{};

	// A periodic timer keeps the 10 ms grid whatever a step costs; without one, sleep 10 ms
	// after each step.
	int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
	if (timer >= 0) {
		itimerspec period = {};
		period.it_interval.tv_nsec = kPeriodNs;
		period.it_value.tv_nsec = kPeriodNs;
		if (timerfd_settime(timer, 0, &period, nullptr) != 0) {
			close(timer);
			timer = -1;
		}
	}
	while (!stop_requested_) {
		PullOnce(buffer.data(), NowUs());
		if (timer >= 0) {
			uint64_t expirations = 0;
			while (read(timer, &expirations, sizeof(expirations)) < 0 && errno == EINTR) {
			}
			// Periods that passed while the thread could not run each still owe a block,
			// or the received audio would fall behind its clock. Each is the block due when its
			// period ended: pulled as of now, the track would count the owed audio as late and
			// skip it, and the owed pulls would hand on silence.
			const uint64_t owed = std::min(expirations, kMaxCatchUpPeriods);
			const int64_t now = NowUs();
			for (uint64_t missed = 1; missed < owed && !stop_requested_; ++missed)
				PullOnce(buffer.data(),
					 now - static_cast<int64_t>(owed - missed) * (kPeriodNs / 1000));
		} else {
			timespec next;
			clock_gettime(CLOCK_MONOTONIC, &next);
			next = AddNs(next, kPeriodNs);
			while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
			}
		}
	}
	if (timer >= 0)
		close(timer);
}

} // namespace relmux
