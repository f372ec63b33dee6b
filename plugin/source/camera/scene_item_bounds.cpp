// Keeps the source's scene items either boxed to the canvas (the picture keeps its aspect whatever
// the phone's orientation) or sized by the frames themselves.

#include "relmux_source.hpp"

namespace relmux {

namespace {

struct AspectContext {
	obs_source_t *source;
	bool lock;
	float canvas_width;
	float canvas_height;
};

bool ApplyToItem(obs_scene_t *, obs_sceneitem_t *item, void *param)
{
	auto *context = static_cast<AspectContext *>(param);
	if (!item || obs_sceneitem_get_source(item) != context->source)
		return true;
	if (context->lock) {
		obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
		obs_sceneitem_set_bounds_alignment(item, OBS_ALIGN_CENTER);
		vec2 bounds{};
		obs_sceneitem_get_bounds(item, &bounds);
		// Bounds the user has set stay.
		if (bounds.x < 1.0f || bounds.y < 1.0f) {
			vec2 canvas{};
			canvas.x = context->canvas_width;
			canvas.y = context->canvas_height;
			obs_sceneitem_set_bounds(item, &canvas);
		}
	} else {
		obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_NONE);
	}
	return true;
}

bool ApplyToScene(void *param, obs_source_t *scene_source)
{
	if (obs_scene_t *scene = obs_scene_from_source(scene_source))
		obs_scene_enum_items(scene, ApplyToItem, param);
	return true;
}

} // namespace

void RelmuxSource::ApplyAspectPolicy()
{
	AspectContext context{source, true, 1920.0f, 1080.0f};
	{
		std::lock_guard lock(config_mutex);
		context.lock = aspect_policy == 0;
	}
	obs_video_info info{};
	if (obs_get_video_info(&info) && info.base_width != 0 && info.base_height != 0) {
		context.canvas_width = static_cast<float>(info.base_width);
		context.canvas_height = static_cast<float>(info.base_height);
	}
	obs_enum_scenes(ApplyToScene, &context);
}

} // namespace relmux
