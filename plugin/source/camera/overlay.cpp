// What the source shows while no live video replaces it: the idle card before any video, then the
// disconnect behaviour the user chose.

#include "relmux_source.hpp"

#include <util/platform.h>

namespace relmux {

namespace {
constexpr uint32_t kBlackWidth = 1280;
constexpr uint32_t kBlackHeight = 720;
} // namespace

void RelmuxSource::RenderOverlay()
{
	if (!source)
		return;
	if (!has_video.load() && overlay_state.load() == Idle) {
		OutputIdleCard();
		return;
	}
	int32_t behaviour;
	{
		std::lock_guard lock(config_mutex);
		behaviour = on_disconnect;
	}
	if (behaviour == 1) {
		obs_source_output_video(source, nullptr);
		return;
	}
	if (behaviour == 2)
		return; // OBS keeps the last frame
	OutputBlackFrame();
}

void RelmuxSource::ShowStreamEnded()
{
	overlay_state.store(has_video.load() ? Disconnected : Idle);
	RenderOverlay();
}

void RelmuxSource::OutputBlackFrame()
{
	std::lock_guard lock(frame_mutex);
	if (black_frame.empty()) {
		black_frame.assign(static_cast<size_t>(kBlackWidth) * kBlackHeight * 4, 0);
		for (size_t i = 3; i < black_frame.size(); i += 4)
			black_frame[i] = 255;
	}
	obs_source_frame2 frame{};
	frame.data[0] = black_frame.data();
	frame.linesize[0] = kBlackWidth * 4;
	frame.width = kBlackWidth;
	frame.height = kBlackHeight;
	frame.timestamp = os_gettime_ns();
	frame.format = VIDEO_FORMAT_BGRA;
	frame.range = VIDEO_RANGE_FULL;
	obs_source_output_video2(source, &frame);
}

void RelmuxSource::OnShow()
{
	// A live source gets its next frame from the phone within a frame time.
	if (overlay_state.load() == Live && has_video.load())
		return;
	RenderOverlay();
}

void RelmuxSource::OutputIdleCard()
{
	IdleCardContent content;
	{
		std::lock_guard lock(config_mutex);
		content = {channel_code, source_label, show_idle_qr};
	}
	std::unique_lock lock(frame_mutex);
	if (idle_frame.pixels.empty() || idle_frame_content != content) {
		// Painted without frame_mutex, so the graphics thread's show never waits for a painter.
		lock.unlock();
		IdleCardImage card = RenderIdleCardOrFill(content.channel_code, content.label, content.show_qr);
		lock.lock();
		idle_frame = std::move(card);
		idle_frame_content = std::move(content);
	}
	if (idle_frame.width <= 0 || idle_frame.height <= 0 || idle_frame.pixels.empty())
		return;
	output_width.store(idle_frame.width);
	output_height.store(idle_frame.height);
	obs_source_frame2 frame{};
	frame.data[0] = idle_frame.pixels.data();
	frame.linesize[0] = static_cast<uint32_t>(idle_frame.width) * 4;
	frame.width = static_cast<uint32_t>(idle_frame.width);
	frame.height = static_cast<uint32_t>(idle_frame.height);
	frame.timestamp = os_gettime_ns();
	frame.format = VIDEO_FORMAT_BGRA;
	frame.range = VIDEO_RANGE_FULL;
	obs_source_output_video2(source, &frame);
}

} // namespace relmux
