// RuntimeLoader inside a probe module copied into a folder of its own per case, next to the
// library under test, so the library path comes from the probe's real location.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "norvane_cam_webrtc.h"

namespace fs = std::filesystem;

namespace {

// dlerror reports the bare-name attempt, which is the second dlopen, so the expected text names
// the file alone and not the folder.
const char *kMissingError =
    "dlopen failed for norvane_cam_webrtc.so (norvane_cam_webrtc.so: cannot open shared object file: No such "
    "file or directory)";
const char *kMismatchError = "norvane_cam_webrtc.so ABI version mismatch";

// One case's world: a fresh temp folder holding a copy of the probe module and, on demand, a
// runtime library; the probe's exports are looked up into the function pointers, which stay null
// when the probe fails to load.
class LoaderFolder {
public:
	LoaderFolder()
	{
		char tmpl[] = "/tmp/norvane-loader-XXXXXX";
		dir = mkdtemp(tmpl);
		fs::copy_file(PROBE_PATH, dir / "norvane-cam.so");
		events = dir / "events.txt";
		// Overwritten each time, so the fake library records its events into this folder's file.
		setenv("FAKE_RUNTIME_EVENTS", events.c_str(), 1);
		handle = dlopen((dir / "norvane-cam.so").c_str(), RTLD_NOW | RTLD_LOCAL);
		if (!handle) {
			ADD_FAILURE() << dlerror();
			return;
		}
		ensure_loaded = reinterpret_cast<bool (*)(char *, size_t)>(dlsym(handle, "probe_ensure_loaded"));
		get_vtable = reinterpret_cast<const relmux_vtable_t *(*)()>(dlsym(handle, "probe_get_vtable"));
		get_runtime = reinterpret_cast<relmux_runtime_t *(*)()>(dlsym(handle, "probe_get_runtime"));
		unload = reinterpret_cast<void (*)()>(dlsym(handle, "probe_unload"));
		log = reinterpret_cast<void (*)(const char *)>(dlsym(handle, "probe_log"));
	}

	~LoaderFolder()
	{
		CloseProbe();
		std::error_code ec;
		fs::remove_all(dir, ec);
	}

	// Unloads the probe module itself; its loader's destructor runs now.
	void CloseProbe()
	{
		if (handle) {
			dlclose(handle);
			handle = nullptr;
		}
	}

	// A fresh file each time: a loaded library is never overwritten in place.
	void PutRuntime(const char *library)
	{
		// fs::copy_file with default options fails when the target exists, hence the removal
		// first.
		RemoveRuntime();
		fs::copy_file(library, RuntimePath());
	}
	void RemoveRuntime() { fs::remove(RuntimePath()); }
	fs::path RuntimePath() const { return dir / "norvane_cam_webrtc.so"; }

	bool RuntimeResident() const
	{
		// RTLD_NOLOAD returns a handle only for a library already loaded and takes a reference,
		// which is dropped again at once.
		void *h = dlopen(RuntimePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
		if (h) {
			dlclose(h);
		}
		return h != nullptr;
	}

	std::string Load(bool *ok)
	{
		// The probe passes the buffer's text in as the error string and copies it back, so
		// "untouched" coming back means EnsureLoaded wrote no error.
		char buf[512] = "untouched";
		*ok = ensure_loaded(buf, sizeof(buf));
		return buf;
	}

	std::vector<std::string> Events() const
	{
		std::vector<std::string> lines;
		std::ifstream in(events);
		for (std::string line; std::getline(in, line);) {
			lines.push_back(line);
		}
		return lines;
	}

	fs::path dir;
	fs::path events;
	void *handle = nullptr;
	bool (*ensure_loaded)(char *, size_t) = nullptr;
	const relmux_vtable_t *(*get_vtable)() = nullptr;
	relmux_runtime_t *(*get_runtime)() = nullptr;
	void (*unload)() = nullptr;
	void (*log)(const char *) = nullptr;
};

using Events = std::vector<std::string>;

struct RefusalCase {
	const char *name;
	const char *library; // NULL: no library in the folder
	const char *error;
	Events events;
};

// Checks that fail before runtime_create record no event; the two create failures record "create"
// and never "destroy", as no runtime was made.
const RefusalCase kRefusals[] = {
    {"missing", nullptr, kMissingError, {}},
    {"version 0x00010300", FAKE_V10300, kMismatchError, {}},
    {"table below 104 bytes", FAKE_SMALL, kMismatchError, {}},
    {"null table", FAKE_NULL_TABLE, kMismatchError, {}},
    {"export missing", FAKE_NO_EXPORT, "relmux_get_vtable symbol missing in norvane_cam_webrtc.so", {}},
    {"create fails", FAKE_CREATE_FAILS, "relmux_runtime_create failed", {"create"}},
    {"create gives no runtime", FAKE_CREATE_NULL, "relmux_runtime_create failed", {"create"}},
};

} // namespace

TEST(RuntimeLoader, RefusesFlawedLibraryKeepsNothingAndTriesAgain)
{
	for (const RefusalCase &c : kRefusals) {
		SCOPED_TRACE(c.name);
		// A new folder per case, so each case starts with a probe whose loader holds nothing.
		LoaderFolder folder;
		ASSERT_TRUE(folder.handle);
		if (c.library) {
			folder.PutRuntime(c.library);
		}

		bool ok = true;
		EXPECT_EQ(folder.Load(&ok), c.error);
		EXPECT_FALSE(ok);
		EXPECT_EQ(folder.get_vtable(), nullptr);
		EXPECT_EQ(folder.get_runtime(), nullptr);
		// The refused library must have been closed again, not just left unused.
		EXPECT_FALSE(folder.RuntimeResident());
		EXPECT_EQ(folder.Events(), c.events);

		// The next attempt starts from the file system again.
		folder.PutRuntime(FAKE_GOOD);
		EXPECT_EQ(folder.Load(&ok), "untouched");
		EXPECT_TRUE(ok);
		ASSERT_NE(folder.get_vtable(), nullptr);
		EXPECT_EQ(folder.get_vtable()->abi_version, RELMUX_ABI_VERSION);
		EXPECT_NE(folder.get_runtime(), nullptr);
		// The retry's create follows the events of the refused attempt.
		Events expected = c.events;
		expected.push_back("create");
		EXPECT_EQ(folder.Events(), expected);
		folder.unload();
	}
}

// The loader keeps its table and runtime after one success and keeps nothing after an unload.
TEST(RuntimeLoader, LoadsOnceAndUnloadsOnce)
{
	LoaderFolder folder;
	ASSERT_TRUE(folder.handle);
	folder.PutRuntime(FAKE_GOOD);

	bool ok = false;
	EXPECT_EQ(folder.Load(&ok), "untouched");
	ASSERT_TRUE(ok);
	const relmux_vtable_t *table = folder.get_vtable();
	relmux_runtime_t *runtime = folder.get_runtime();
	ASSERT_NE(table, nullptr);
	ASSERT_NE(runtime, nullptr);
	EXPECT_TRUE(folder.RuntimeResident());

	// Loaded: the second call does not look at the file any more.
	folder.RemoveRuntime();
	EXPECT_EQ(folder.Load(&ok), "untouched");
	EXPECT_TRUE(ok);
	EXPECT_EQ(folder.get_vtable(), table);
	EXPECT_EQ(folder.get_runtime(), runtime);
	EXPECT_EQ(folder.Events(), Events{"create"});

	folder.unload();
	EXPECT_EQ(folder.get_vtable(), nullptr);
	EXPECT_EQ(folder.get_runtime(), nullptr);
	EXPECT_FALSE(folder.RuntimeResident());
	// A second unload finds nothing loaded and adds no second "destroy".
	folder.unload();
	EXPECT_EQ(folder.Events(), (Events{"create", "destroy"}));

	// Nothing is cached across an unload.
	EXPECT_EQ(folder.Load(&ok), kMissingError);
	EXPECT_FALSE(ok);

	// The probe's own unload runs the loader's destructor, which has nothing left to do.
	folder.CloseProbe();
	EXPECT_EQ(folder.Events(), (Events{"create", "destroy"}));
}

// Nothing unloads explicitly here: closing the probe runs its loader's destructor, which must
// destroy the runtime and close the library.
TEST(RuntimeLoader, DestructorUnloadsWhatIsStillLoaded)
{
	LoaderFolder folder;
	ASSERT_TRUE(folder.handle);
	folder.PutRuntime(FAKE_GOOD);
	bool ok = false;
	folder.Load(&ok);
	ASSERT_TRUE(ok);

	folder.CloseProbe();
	EXPECT_EQ(folder.Events(), (Events{"create", "destroy"}));
	EXPECT_FALSE(folder.RuntimeResident());
}

TEST(RuntimeLoader, ErrorIsOptional)
{
	LoaderFolder folder;
	ASSERT_TRUE(folder.handle);
	// A null buffer makes the probe call EnsureLoaded with no error string at all; with no library
	// in the folder the call still just returns false.
	EXPECT_FALSE(folder.ensure_loaded(nullptr, 0));
	folder.PutRuntime(FAKE_GOOD);
	EXPECT_TRUE(folder.ensure_loaded(nullptr, 0));
	folder.unload();
}

// Log lines go through RuntimeLogCallback whether they come from the runtime during create or from
// the probe directly.
TEST(RuntimeLoader, RuntimeLogLinesGoToStandardErrorWithPrefix)
{
	LoaderFolder folder;
	ASSERT_TRUE(folder.handle);
	folder.PutRuntime(FAKE_GOOD);

	testing::internal::CaptureStderr();
	bool ok = false;
	folder.Load(&ok);
	// The null line here and the fake's null message both print nothing.
	folder.log(nullptr);
	folder.log("second line");
	std::string err = testing::internal::GetCapturedStderr();

	EXPECT_TRUE(ok);
	// The fake logs a NULL message first: it is dropped.
	EXPECT_EQ(err, "[Vivorov Odu wrapper] fake runtime up\n[Vivorov Odu wrapper] second line\n");
	// The runtime gets no user data.
	EXPECT_EQ(folder.Events(), Events{"create"});
	folder.unload();
}

TEST(RuntimeLoader, ConcurrentCallersCreateOneRuntime)
{
	LoaderFolder folder;
	ASSERT_TRUE(folder.handle);
	folder.PutRuntime(FAKE_GOOD);

	std::vector<std::thread> threads;
	// int, not bool: a std::vector<bool> packs elements into shared bits, so threads writing
	// neighbouring elements would race.
	std::vector<int> results(8, 0);
	for (size_t i = 0; i < results.size(); i++) {
		threads.emplace_back([&, i] {
			results[i] = folder.ensure_loaded(nullptr, 0) && folder.get_vtable() && folder.get_runtime();
		});
	}
	for (auto &t : threads) {
		t.join();
	}
	EXPECT_EQ(results, std::vector<int>(8, 1));
	// Eight callers, one "create": the loader's mutex lets only the first build the runtime.
	EXPECT_EQ(folder.Events(), Events{"create"});
	folder.unload();
	EXPECT_EQ(folder.Events(), (Events{"create", "destroy"}));
}

TEST(RuntimeLoader, FallsBackToTheBareName)
{
	// A library already resident under the runtime's soname is what a bare-name dlopen finds.
	void *resident = dlopen(FAKE_SONAME, RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(resident, nullptr) << dlerror();
	auto get_vtable = reinterpret_cast<const relmux_vtable_t *(*)()>(dlsym(resident, "relmux_get_vtable"));
	ASSERT_NE(get_vtable, nullptr);

	// The new folder holds no runtime file, so the path-based dlopen fails and only the bare name
	// succeeds.
	LoaderFolder folder;
	ASSERT_TRUE(folder.handle);
	bool ok = false;
	EXPECT_EQ(folder.Load(&ok), "untouched");
	EXPECT_TRUE(ok);
	EXPECT_EQ(folder.get_vtable(), get_vtable());
	folder.unload();
	EXPECT_EQ(folder.Events(), (Events{"create", "destroy"}));

	dlclose(resident);
	// After the test's own handle is closed the library is no longer resident, so the loader's
	// dlopen and dlclose were balanced.
	EXPECT_EQ(dlopen("norvane_cam_webrtc.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// The same round trip against the real runtime library instead of a fake.
TEST(RealRuntime, LoadsCreatesAndDestroysTheRuntime)
{
	LoaderFolder folder;
	ASSERT_TRUE(folder.handle);
	folder.PutRuntime(REAL_RUNTIME);

	testing::internal::CaptureStderr();
	bool ok = false;
	std::string error = folder.Load(&ok);
	std::string err = testing::internal::GetCapturedStderr();
	ASSERT_TRUE(ok) << error;

	const relmux_vtable_t *table = folder.get_vtable();
	ASSERT_NE(table, nullptr);
	EXPECT_GE(table->struct_size, 104u);
	// Reads the version through the table's own function rather than the field the loader checked.
	EXPECT_EQ(table->get_abi_version(), RELMUX_ABI_VERSION);
	EXPECT_NE(folder.get_runtime(), nullptr);
	EXPECT_NE(err.find("[Vivorov Odu wrapper] norvane_cam_webrtc runtime initialized"), std::string::npos) << err;

	folder.unload();
	EXPECT_EQ(folder.get_vtable(), nullptr);
	EXPECT_EQ(folder.get_runtime(), nullptr);
}
