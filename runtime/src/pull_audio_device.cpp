/*
 * A playout device with no hardware: StartPlayout starts one thread that waits on a 10 ms
 * monotonic timer until stop_requested_ is set, and StopPlayout sets that flag and joins the
 * thread under thread_mutex_. AddTrack and RemoveTrack change the track list under
 * transport_mutex_.
 */
#include "pull_audio_device.hpp"

#include "platform/thread_name.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

namespace relmux {

RelmuxPullAudioDeviceModule::~RelmuxPullAudioDeviceModule()
{
	// Joins the pull thread before the members go, since its lambda captures this.
	StopPlayout();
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
	// Cleared before the thread starts, so an earlier stop does not end it at once.
	stop_requested_ = false;
	try {
		pull_thread_ = std::thread([this] { PullLoop(); });
	} catch (const std::system_error &) {
		return -1;
	}
	playing_ = true;
	return 0;
}

int32_t RelmuxPullAudioDeviceModule::StopPlayout()
{
	std::lock_guard<std::mutex> lock(thread_mutex_);
	stop_requested_ = true;
	if (pull_thread_.joinable())
		pull_thread_.join();
	playing_ = false;
	return 0;
}

void RelmuxPullAudioDeviceModule::AddTrack(AudioTrackSource *track, AudioDataSink *sink)
{
	std::lock_guard<std::mutex> lock(transport_mutex_);
	tracks_.push_back(Track{track, sink});
}

void RelmuxPullAudioDeviceModule::RemoveTrack(AudioTrackSource *track)
{
	std::lock_guard<std::mutex> lock(transport_mutex_);
	std::erase_if(tracks_, [track](const Track &t) { return t.source == track; });
}

void RelmuxPullAudioDeviceModule::PullLoop()
{
	platform::SetCurrentThreadName("norvane_audio");
	int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
	if (tfd < 0)
		return;
	itimerspec period = {};
	period.it_interval.tv_nsec = 10 * 1000 * 1000;
	period.it_value.tv_nsec = 10 * 1000 * 1000;
	timerfd_settime(tfd, 0, &period, nullptr);
	// Each blocking read returns within one 10 ms period, so a stop is seen within about 10 ms.
	while (!stop_requested_) {
		uint64_t expirations = 0;
		if (read(tfd, &expirations, sizeof(expirations)) < 0)
			break;
	}
	close(tfd);
}

} // namespace relmux
