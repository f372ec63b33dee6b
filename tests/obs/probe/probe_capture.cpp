// Read-back and remote control for end-to-end tests, active when $NORVANE_PROBE_DIR names a
// folder:
//  - frame.pam: OBS's composed output, converted to RGBA, rewritten about five times a second
//    (a "# seq N time NS" comment line carries the frame's number and OBS time stamp);
//  - audio-<source name>.txt: one line per audio packet of every "norvane_cam_source", as OBS
//    receives it: "<timestamp ns> <frames> <peak> <arrival ns>";
//  - status.json: every camera source (size, settings) and every item of the current scene,
//    rewritten every 200 ms;
//  - cmd-<n>.json files are run in order on the UI thread and answered in done-<n>.json;
//  - the graphics thread's ticks are timed: the "stats" command answers OBS's frame counters, the
//    tick times since the previous "stats" and, for each tick, when OBS began drawing its frame
//    (the time between is what the sources' ticks took, their update callbacks among them),
//    "updates" changes a source's settings on a timer, "properties" also answers how long OBS took
//    to build the sheet.
// Files are written under a temporary name and renamed, so a reader never sees half of one.
#include "probe_capture.hpp"

#include <obs-frontend-api.h>
#include <obs-module.h>
#include <util/platform.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#define probe_log(format, ...) blog(LOG_INFO, "[norvane-test-probe] " format, ##__VA_ARGS__)

namespace {

constexpr char kCameraId[] = "norvane_cam_source";

std::string g_dir;
std::atomic<uint64_t> g_frame_seq{0};
uint64_t g_last_frame_write_ns = 0; // video thread only
QPointer<QTimer> g_timer; // owned by the main window
int g_next_command = 1;

// Tick times of the graphics thread (os_gettime_ns) since the last "stats" command.
// About ten minutes at 60 fps; a test reads them far more often.
constexpr size_t kMaxTicks = 36000;
std::mutex g_tick_mutex;
std::vector<qint64> g_ticks; // g_tick_mutex; reserved up front, so a memory soak sees no growth of ours
// When OBS began drawing each tick's frame (0: not drawn); one entry per entry of g_ticks.
std::vector<qint64> g_draw_starts; // g_tick_mutex; reserved up front
// Times at which the "updates" timer handed each settings change to OBS.
std::vector<qint64> g_update_times; // UI thread

std::mutex g_audio_mutex;
std::map<obs_source_t *, FILE *> g_audio_files; // g_audio_mutex

std::string PathOf(const std::string &name)
{
	return g_dir + "/" + name;
}

void WriteAtomically(const std::string &name, const void *data, size_t size)
{
	std::string tmp = PathOf("." + name + ".tmp");
	FILE *f = fopen(tmp.c_str(), "wb");
	if (!f) {
		return;
	}
	bool ok = fwrite(data, 1, size, f) == size;
	ok = fclose(f) == 0 && ok;
	if (ok) {
		rename(tmp.c_str(), PathOf(name).c_str());
	}
}

void WriteJson(const std::string &name, const QJsonObject &obj)
{
	QByteArray text = QJsonDocument(obj).toJson(QJsonDocument::Compact);
	WriteAtomically(name, text.constData(), static_cast<size_t>(text.size()));
}

// --- video --------------------------------------------------------------------------------
void OnRawVideo(void *, struct video_data *frame)
{
	uint64_t seq = ++g_frame_seq;
	uint64_t now = os_gettime_ns();
	if (now - g_last_frame_write_ns < 200000000ULL) {
		return;
	}
	g_last_frame_write_ns = now;
	struct obs_video_info ovi = {};
	if (!obs_get_video_info(&ovi)) {
		return;
	}
	const uint32_t w = ovi.base_width, h = ovi.base_height;
	char header[256];
	int n = snprintf(header, sizeof(header),
			 "P7\n# seq %llu time %llu\nWIDTH %u\nHEIGHT %u\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
			 static_cast<unsigned long long>(seq), static_cast<unsigned long long>(frame->timestamp), w, h);
	std::string out(header, static_cast<size_t>(n));
	out.reserve(out.size() + size_t(w) * h * 4);
	for (uint32_t y = 0; y < h; ++y) {
		out.append(reinterpret_cast<const char *>(frame->data[0] + size_t(y) * frame->linesize[0]), size_t(w) * 4);
	}
	WriteAtomically("frame.pam", out.data(), out.size());
}

// --- audio --------------------------------------------------------------------------------
void OnSourceAudio(void *, obs_source_t *source, const struct audio_data *audio, bool)
{
	float peak = 0.0f;
	const auto *samples = reinterpret_cast<const float *>(audio->data[0]);
	for (uint32_t i = 0; samples && i < audio->frames; ++i) {
		peak = std::fmax(peak, std::fabs(samples[i]));
	}
	std::lock_guard<std::mutex> lock(g_audio_mutex);
	auto it = g_audio_files.find(source);
	if (it != g_audio_files.end()) {
		// OBS hands the packet over on the thread that output it, so this is its arrival time.
		fprintf(it->second, "%llu %u %.5f %llu\n", static_cast<unsigned long long>(audio->timestamp),
			audio->frames, peak, static_cast<unsigned long long>(os_gettime_ns()));
		fflush(it->second);
	}
}

void OnSourceCreate(void *, calldata_t *data)
{
	auto *source = static_cast<obs_source_t *>(calldata_ptr(data, "source"));
	if (!source || strcmp(obs_source_get_id(source), kCameraId) != 0) {
		return;
	}
	std::string path = PathOf(std::string("audio-") + obs_source_get_name(source) + ".txt");
	FILE *f = fopen(path.c_str(), "a");
	if (!f) {
		return;
	}
	{
		std::lock_guard<std::mutex> lock(g_audio_mutex);
		g_audio_files[source] = f;
	}
	obs_source_add_audio_capture_callback(source, OnSourceAudio, nullptr);
}

void OnSourceDestroy(void *, calldata_t *data)
{
	auto *source = static_cast<obs_source_t *>(calldata_ptr(data, "source"));
	std::lock_guard<std::mutex> lock(g_audio_mutex);
	auto it = g_audio_files.find(source);
	if (it != g_audio_files.end()) {
		obs_source_remove_audio_capture_callback(source, OnSourceAudio, nullptr);
		fclose(it->second);
		g_audio_files.erase(it);
	}
}

// --- graphics thread timing --------------------------------------------------------------
void OnTick(void *, float)
{
	const auto now = static_cast<qint64>(os_gettime_ns());
	std::lock_guard<std::mutex> lock(g_tick_mutex);
	if (g_ticks.size() < kMaxTicks) {
		g_ticks.push_back(now);
		g_draw_starts.push_back(0);
	}
}

// OBS calls its main render callbacks once it has ticked every source, first thing in drawing.
void OnMainDraw(void *, uint32_t, uint32_t)
{
	const auto now = static_cast<qint64>(os_gettime_ns());
	std::lock_guard<std::mutex> lock(g_tick_mutex);
	if (!g_draw_starts.empty() && g_draw_starts.back() == 0) {
		g_draw_starts.back() = now;
	}
}

// --- status -------------------------------------------------------------------------------
QJsonObject SettingsOf(obs_source_t *source)
{
	obs_data_t *settings = obs_source_get_settings(source);
	QJsonObject obj = QJsonDocument::fromJson(obs_data_get_json(settings)).object();
	obs_data_release(settings);
	return obj;
}

QJsonObject ItemOf(obs_sceneitem_t *item)
{
	struct vec2 bounds, pos;
	obs_sceneitem_get_bounds(item, &bounds);
	obs_sceneitem_get_pos(item, &pos);
	obs_source_t *source = obs_sceneitem_get_source(item);
	return QJsonObject{
	    {"id", static_cast<qint64>(obs_sceneitem_get_id(item))},
	    {"source", obs_source_get_name(source)},
	    {"bounds_type", static_cast<int>(obs_sceneitem_get_bounds_type(item))},
	    {"bounds_alignment", static_cast<int>(obs_sceneitem_get_bounds_alignment(item))},
	    {"bounds", QJsonArray{bounds.x, bounds.y}},
	    {"pos", QJsonArray{pos.x, pos.y}},
	};
}

void WriteStatus()
{
	QJsonArray sources;
	obs_enum_sources(
	    [](void *param, obs_source_t *source) {
		    if (strcmp(obs_source_get_id(source), kCameraId) == 0) {
			    static_cast<QJsonArray *>(param)->append(QJsonObject{
				{"name", obs_source_get_name(source)},
				{"width", static_cast<int>(obs_source_get_width(source))},
				{"height", static_cast<int>(obs_source_get_height(source))},
				{"settings", SettingsOf(source)},
			    });
		    }
		    return true;
	    },
	    &sources);
	QJsonArray items;
	obs_source_t *scene_source = obs_frontend_get_current_scene();
	if (obs_scene_t *scene = obs_scene_from_source(scene_source)) {
		obs_scene_enum_items(
		    scene,
		    [](obs_scene_t *, obs_sceneitem_t *item, void *param) {
			    static_cast<QJsonArray *>(param)->append(ItemOf(item));
			    return true;
		    },
		    &items);
	}
	obs_source_release(scene_source);
	WriteJson("status.json", QJsonObject{{"time", static_cast<qint64>(os_gettime_ns())},
					      {"frames", static_cast<qint64>(g_frame_seq.load())},
					      {"sources", sources},
					      {"items", items}});
}

// --- commands -----------------------------------------------------------------------------
QJsonObject PropertiesOf(obs_source_t *source)
{
	QJsonArray list;
	obs_properties_t *props = obs_source_properties(source);
	for (obs_property_t *p = obs_properties_first(props); p; obs_property_next(&p)) {
		QJsonObject entry{{"name", obs_property_name(p)},
				  {"type", static_cast<int>(obs_property_get_type(p))},
				  {"label", obs_property_description(p)},
				  {"enabled", obs_property_enabled(p)}};
		if (obs_property_get_type(p) == OBS_PROPERTY_LIST) {
			QJsonArray values;
			for (size_t i = 0; i < obs_property_list_item_count(p); ++i) {
				values.append(QJsonArray{obs_property_list_item_name(p, i),
							 static_cast<qint64>(obs_property_list_item_int(p, i))});
			}
			entry["items"] = values;
			entry["combo_type"] = static_cast<int>(obs_property_list_type(p));
			entry["combo_format"] = static_cast<int>(obs_property_list_format(p));
		}
		if (obs_property_get_type(p) == OBS_PROPERTY_TEXT) {
			entry["text_type"] = static_cast<int>(obs_property_text_type(p));
		}
		list.append(entry);
	}
	obs_properties_destroy(props);
	return QJsonObject{{"properties", list}, {"settings", SettingsOf(source)}};
}

QJsonObject ClickButton(obs_source_t *source, const QByteArray &name)
{
	obs_properties_t *props = obs_source_properties(source);
	obs_property_t *p = obs_properties_get(props, name.constData());
	QJsonObject answer;
	if (!p || obs_property_get_type(p) != OBS_PROPERTY_BUTTON) {
		answer["error"] = "no such button";
	} else {
		answer["refresh"] = obs_property_button_clicked(p, source);
	}
	obs_properties_destroy(props);
	return answer;
}

// Adds a new source to the current scene; the scene item keeps it alive.
QJsonObject CreateSource(const QJsonObject &cmd)
{
	QByteArray id = cmd["id"].toString().toUtf8();
	QByteArray name = cmd["name"].toString().toUtf8();
	QByteArray settings_text = QJsonDocument(cmd["settings"].toObject()).toJson(QJsonDocument::Compact);
	obs_data_t *settings = obs_data_create_from_json(settings_text.constData());
	obs_source_t *source = obs_source_create(id.constData(), name.constData(), settings, nullptr);
	obs_data_release(settings);
	if (!source) {
		return QJsonObject{{"error", "not created"}};
	}
	obs_source_t *scene_source = obs_frontend_get_current_scene();
	obs_sceneitem_t *item = obs_scene_add(obs_scene_from_source(scene_source), source);
	obs_source_release(scene_source);
	obs_source_release(source);
	return QJsonObject{{"item", item ? static_cast<qint64>(obs_sceneitem_get_id(item)) : -1}};
}

// Applies cmd["list"] (settings objects) to a source one by one, every cmd["interval_ms"], from
// the UI thread as OBS's property sheet does.
QJsonObject ScheduleUpdates(const QJsonObject &cmd)
{
	const QJsonArray list = cmd["list"].toArray();
	const QString source_name = cmd["source"].toString();
	auto *window = static_cast<QMainWindow *>(obs_frontend_get_main_window());
	auto *timer = new QTimer(window);
	auto next = std::make_shared<int>(0);
	QObject::connect(timer, &QTimer::timeout, [timer, list, source_name, next] {
		if (*next >= list.size()) {
			timer->stop();
			timer->deleteLater();
			return;
		}
		QByteArray name = source_name.toUtf8();
		obs_source_t *source = obs_get_source_by_name(name.constData());
		if (source) {
			QByteArray text = QJsonDocument(list[*next].toObject()).toJson(QJsonDocument::Compact);
			obs_data_t *settings = obs_data_create_from_json(text.constData());
			g_update_times.push_back(static_cast<qint64>(os_gettime_ns()));
			obs_source_update(source, settings);
			obs_data_release(settings);
			obs_source_release(source);
		}
		++*next;
	});
	timer->start(cmd["interval_ms"].toInt(100));
	return QJsonObject{{"scheduled", list.size()}};
}

QJsonObject RunCommand(const QJsonObject &cmd)
{
	const QString name = cmd["cmd"].toString();
	if (name == "create") {
		return CreateSource(cmd);
	}
	if (name == "clipboard") {
		return QJsonObject{{"text", QGuiApplication::clipboard()->text()}};
	}
	if (name == "stats") {
		QJsonArray ticks;
		QJsonArray draw_starts;
		{
			std::lock_guard<std::mutex> lock(g_tick_mutex);
			for (size_t i = 0; i < g_ticks.size(); ++i) {
				ticks.append(g_ticks[i]);
				draw_starts.append(g_draw_starts[i]);
			}
			g_ticks.clear();
			g_draw_starts.clear();
		}
		QJsonArray updates;
		for (qint64 t : g_update_times) {
			updates.append(t);
		}
		g_update_times.clear();
		return QJsonObject{{"total_frames", static_cast<qint64>(obs_get_total_frames())},
				   {"lagged_frames", static_cast<qint64>(obs_get_lagged_frames())},
				   {"ticks", ticks},
				   {"draw_starts", draw_starts},
				   {"updates", updates}};
	}
	if (name == "updates") {
		return ScheduleUpdates(cmd);
	}
	if (name == "malloc_info") {
		// glibc's per-arena report (XML), for memory benchmarks: what each arena holds from the
		// system and how much of it is free.
		QByteArray path = cmd["path"].toString().toUtf8();
		FILE *f = fopen(path.constData(), "w");
		if (!f) {
			return QJsonObject{{"error", "cannot write"}};
		}
		const int rc = malloc_info(0, f);
		fclose(f);
		// Summed over every arena: what the heap holds in use (the arenas' top chunks and free
		// bins are not), what it holds free, and what is mapped for large blocks.
		const struct mallinfo2 info = mallinfo2();
		return QJsonObject{{"written", rc == 0},
				   {"in_use", static_cast<qint64>(info.uordblks)},
				   {"free", static_cast<qint64>(info.fordblks)},
				   {"mmapped", static_cast<qint64>(info.hblkhd)}};
	}
	QByteArray source_name = cmd["source"].toString().toUtf8();
	obs_source_t *source = obs_get_source_by_name(source_name.constData());
	if (!source) {
		return QJsonObject{{"error", "no such source"}};
	}
	QJsonObject answer;
	if (name == "properties") {
		const uint64_t start = os_gettime_ns();
		answer = PropertiesOf(source);
		answer["build_ms"] = static_cast<double>(os_gettime_ns() - start) / 1e6;
	} else if (name == "button") {
		answer = ClickButton(source, cmd["property"].toString().toUtf8());
	} else if (name == "update") {
		QByteArray text = QJsonDocument(cmd["settings"].toObject()).toJson(QJsonDocument::Compact);
		obs_data_t *settings = obs_data_create_from_json(text.constData());
		obs_source_update(source, settings);
		obs_data_release(settings);
		answer = QJsonObject{{"settings", SettingsOf(source)}};
	} else if (name == "remove") {
		obs_source_remove(source);
		answer = QJsonObject{{"removed", true}};
	} else {
		answer = QJsonObject{{"error", "unknown command"}};
	}
	obs_source_release(source);
	return answer;
}

void RunCommands()
{
	for (;;) {
		std::string path = PathOf("cmd-" + std::to_string(g_next_command) + ".json");
		QFile file(QString::fromStdString(path));
		if (!file.open(QIODevice::ReadOnly)) {
			return;
		}
		QJsonObject cmd = QJsonDocument::fromJson(file.readAll()).object();
		file.close();
		QFile::remove(QString::fromStdString(path));
		QJsonObject answer = RunCommand(cmd);
		answer["time"] = static_cast<qint64>(os_gettime_ns());
		WriteJson("done-" + std::to_string(g_next_command) + ".json", answer);
		++g_next_command;
	}
}

} // namespace

void ProbeCaptureStart()
{
	const char *dir = getenv("NORVANE_PROBE_DIR");
	if (!dir || !*dir) {
		return;
	}
	g_dir = dir;
	QDir().mkpath(QString::fromStdString(g_dir));

	struct obs_video_info ovi = {};
	obs_get_video_info(&ovi);
	struct video_scale_info rgba = {VIDEO_FORMAT_RGBA, ovi.base_width, ovi.base_height, VIDEO_RANGE_FULL,
					VIDEO_CS_709};
	obs_add_raw_video_callback(&rgba, OnRawVideo, nullptr);
	g_ticks.reserve(kMaxTicks);
	g_draw_starts.reserve(kMaxTicks);
	obs_add_tick_callback(OnTick, nullptr);
	obs_add_main_render_callback(OnMainDraw, nullptr);

	auto *window = static_cast<QMainWindow *>(obs_frontend_get_main_window());
	g_timer = new QTimer(window);
	QObject::connect(g_timer, &QTimer::timeout, [] {
		RunCommands();
		WriteStatus();
	});
	g_timer->start(200);
	probe_log("capturing into %s", g_dir.c_str());
}

void ProbeCaptureConnectSignals()
{
	if (!getenv("NORVANE_PROBE_DIR")) {
		return;
	}
	g_dir = getenv("NORVANE_PROBE_DIR");
	QDir().mkpath(QString::fromStdString(g_dir));
	signal_handler_t *handler = obs_get_signal_handler();
	signal_handler_connect(handler, "source_create", OnSourceCreate, nullptr);
	signal_handler_connect(handler, "source_destroy", OnSourceDestroy, nullptr);
}

void ProbeCaptureStop()
{
	if (g_dir.empty()) {
		return;
	}
	if (g_timer) {
		g_timer->stop();
	}
	obs_remove_raw_video_callback(OnRawVideo, nullptr);
	obs_remove_tick_callback(OnTick, nullptr);
	obs_remove_main_render_callback(OnMainDraw, nullptr);
	signal_handler_t *handler = obs_get_signal_handler();
	signal_handler_disconnect(handler, "source_create", OnSourceCreate, nullptr);
	signal_handler_disconnect(handler, "source_destroy", OnSourceDestroy, nullptr);
	std::lock_guard<std::mutex> lock(g_audio_mutex);
	for (auto &entry : g_audio_files) {
		obs_source_remove_audio_capture_callback(entry.first, OnSourceAudio, nullptr);
		fclose(entry.second);
	}
	g_audio_files.clear();
}
