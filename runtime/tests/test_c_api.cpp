/*
 * Pins the runtime's C ABI: the function table's size and version, that each table entry is the
 * address of the export of the same name, and that the shared library exports exactly thirteen
 * functions, the table getter among them. It also checks that NULL handles are rejected without
 * touching outputs, and fixes the offsets of public record fields. The library is examined both as
 * linked and as loaded by path through dlopen and nm.
 */
#include "norvane_cam_webrtc.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>

namespace {

// Pairs an exported symbol name with the function pointer the table holds for it.
struct Export {
	const char *name;
	void *table_entry;
};

TEST(CApi, TableHeaderAndVersion)
{
	const relmux_vtable_t *vt = relmux_get_vtable();
	ASSERT_NE(vt, nullptr);
	// The size is checked both as recorded in the table and as the compiler sees the struct, so a
	// field added on one side alone fails here.
	EXPECT_EQ(vt->struct_size, 104u);
	EXPECT_EQ(sizeof(relmux_vtable_t), 104u);
	EXPECT_EQ(vt->abi_version, 0x00010200u);
	EXPECT_EQ(relmux_get_abi_version(), 0x00010200u);
	EXPECT_EQ(vt->get_abi_version(), 0x00010200u);
	// A second call that returns the same pointer shows the table is one static object, not one
	// built per call.
	EXPECT_EQ(relmux_get_vtable(), vt) << "one static table";
}

TEST(CApi, EveryEntryIsTheExportOfTheSameName)
{
	// The table is read through dlsym from the same handle as the exports, so both sides come from
	// one loaded copy of the library.
	void *lib = dlopen(RUNTIME_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(lib, nullptr) << dlerror();
	auto get = reinterpret_cast<const relmux_vtable_t *(*)()>(dlsym(lib, "relmux_get_vtable"));
	ASSERT_NE(get, nullptr);
	const relmux_vtable_t *vt = get();
	const Export exports[] = {
		{"relmux_get_abi_version", reinterpret_cast<void *>(vt->get_abi_version)},
		{"relmux_runtime_create", reinterpret_cast<void *>(vt->runtime_create)},
		{"relmux_runtime_destroy", reinterpret_cast<void *>(vt->runtime_destroy)},
		{"relmux_peer_create", reinterpret_cast<void *>(vt->peer_create)},
		{"relmux_peer_destroy", reinterpret_cast<void *>(vt->peer_destroy)},
		{"relmux_peer_set_remote_offer_and_create_answer",
		 reinterpret_cast<void *>(vt->peer_set_remote_offer_and_create_answer)},
		{"relmux_peer_add_ice_candidate", reinterpret_cast<void *>(vt->peer_add_ice_candidate)},
		{"relmux_peer_set_jitter_preset", reinterpret_cast<void *>(vt->peer_set_jitter_preset)},
		{"relmux_peer_set_manual_rotation", reinterpret_cast<void *>(vt->peer_set_manual_rotation)},
		{"relmux_peer_send_ctrl_message", reinterpret_cast<void *>(vt->peer_send_ctrl_message)},
		{"relmux_peer_get_telemetry", reinterpret_cast<void *>(vt->peer_get_telemetry)},
		{"relmux_free_string", reinterpret_cast<void *>(vt->free_string)},
	};
	for (const auto &e : exports) {
		void *sym = dlsym(lib, e.name);
		ASSERT_NE(sym, nullptr) << e.name;
		EXPECT_EQ(sym, e.table_entry) << e.name;
	}
	dlclose(lib);
}

TEST(CApi, OnlyTheThirteenFunctionsAreExported)
{
	// nm -D --defined-only lists the dynamic symbols the library defines, one per line as address,
	// type letter and name; stderr is discarded.
	std::string cmd = std::string("nm -D --defined-only ") + RUNTIME_LIBRARY_PATH + " 2>/dev/null";
	FILE *p = popen(cmd.c_str(), "r");
	ASSERT_NE(p, nullptr);
	std::set<std::string> names;
	std::array<char, 512> line{};
	while (fgets(line.data(), line.size(), p)) {
		char type = 0;
		char name[400] = {};
		// %*s skips the address. The kept types are global text, data, read-only data and bss,
		// weak, unique and indirect symbols; the other lowercase local types are left out.
		if (sscanf(line.data(), "%*s %c %399s", &type, name) == 2 && (type == 'T' || type == 'D' ||
									     type == 'R' || type == 'B' ||
									     type == 'W' || type == 'V' ||
									     type == 'u' || type == 'i'))
			names.insert(name);
	}
	pclose(p);
	const std::set<std::string> expected = {
		"relmux_get_vtable",
		"relmux_get_abi_version",
		"relmux_runtime_create",
		"relmux_runtime_destroy",
		"relmux_peer_create",
		"relmux_peer_destroy",
		"relmux_peer_set_remote_offer_and_create_answer",
		"relmux_peer_add_ice_candidate",
		"relmux_peer_set_jitter_preset",
		"relmux_peer_set_manual_rotation",
		"relmux_peer_send_ctrl_message",
		"relmux_peer_get_telemetry",
		"relmux_free_string",
	};
	std::set<std::string> ours;
	for (const auto &n : names) {
		// Sanitizer builds add their own interceptors; everything else must be ours.
		if (n.rfind("__asan", 0) == 0 || n.rfind("__ubsan", 0) == 0 || n.rfind("__tsan", 0) == 0 ||
		    n.rfind("__sanitizer", 0) == 0 || n.rfind("___interceptor", 0) == 0 || n == "_init" || n == "_fini")
			continue;
		ours.insert(n);
	}
	// Comparing whole sets reports an extra export and a missing one alike.
	EXPECT_EQ(ours, expected);
}

TEST(CApi, NullHandlesGiveInvalidArgumentAndLeaveOutputsAlone)
{
	// These calls take NULL and must simply return; no result is checked.
	relmux_free_string(nullptr);
	relmux_runtime_destroy(nullptr);
	relmux_peer_destroy(nullptr);

	EXPECT_EQ(relmux_runtime_create(nullptr, nullptr, nullptr), RELMUX_ERR_INVALID_ARG);

	// 0x1 is a sentinel that is only compared, never dereferenced: a call that wrote the
	// out-parameter would change it.
	relmux_peer_t *peer = reinterpret_cast<relmux_peer_t *>(0x1);
	relmux_peer_config_t config = {};
	EXPECT_EQ(relmux_peer_create(nullptr, &config, &peer), RELMUX_ERR_INVALID_ARG);
	EXPECT_EQ(peer, reinterpret_cast<relmux_peer_t *>(0x1)) << "a NULL handle leaves the out-parameter";

	char *answer = reinterpret_cast<char *>(0x1);
	EXPECT_EQ(relmux_peer_set_remote_offer_and_create_answer(nullptr, "v=0", &answer), RELMUX_ERR_INVALID_ARG);
	EXPECT_EQ(answer, reinterpret_cast<char *>(0x1));
	EXPECT_EQ(relmux_peer_add_ice_candidate(nullptr, "0", 0, "candidate:1 1 udp 1 127.0.0.1 9 typ host"),
		  RELMUX_ERR_INVALID_ARG);
	EXPECT_EQ(relmux_peer_set_jitter_preset(nullptr, 1), RELMUX_ERR_INVALID_ARG);
	EXPECT_EQ(relmux_peer_set_manual_rotation(nullptr, 90), RELMUX_ERR_INVALID_ARG);
	const uint8_t byte = 'x';
	EXPECT_EQ(relmux_peer_send_ctrl_message(nullptr, &byte, 1), RELMUX_ERR_INVALID_ARG);
	relmux_telemetry_t telemetry;
	// Only width is set; the check is that the call with a NULL peer leaves it at 77.
	telemetry.width = 77;
	EXPECT_EQ(relmux_peer_get_telemetry(nullptr, &telemetry), RELMUX_ERR_INVALID_ARG);
	EXPECT_EQ(telemetry.width, 77u);
}

TEST(CApi, RecordLayoutIsFixed)
{
	// A fixed size and fixed offsets keep the records' layout the same for callers built against
	// the header.
	EXPECT_EQ(sizeof(relmux_ice_server_t), 3 * sizeof(void *));
	EXPECT_EQ(offsetof(relmux_video_frame_t, planes), 16u);
	EXPECT_EQ(offsetof(relmux_video_frame_t, strides), 40u);
	EXPECT_EQ(offsetof(relmux_video_frame_t, timestamp_us), 64u);
	EXPECT_EQ(offsetof(relmux_telemetry_t, decoder_name), 64u);
	EXPECT_EQ(offsetof(relmux_peer_config_t, user_data), 80u);
}

} // namespace
