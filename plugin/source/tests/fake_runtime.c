/* A stand-in for the runtime library, built once per case with FAKE_* definitions.
 * It appends what the loader does with it ("create", "destroy") to the file named by
 * $FAKE_RUNTIME_EVENTS, so the test can read it even after the library is unloaded. */
#include <stdio.h>
#include <stdlib.h>

#include "norvane_cam_webrtc.h"

#ifndef FAKE_ABI_VERSION
#define FAKE_ABI_VERSION RELMUX_ABI_VERSION
#endif
#ifndef FAKE_STRUCT_SIZE
#define FAKE_STRUCT_SIZE sizeof(relmux_vtable_t)
#endif

static int fake_runtime_object;

static void record(const char *event)
{
	const char *path = getenv("FAKE_RUNTIME_EVENTS");
	FILE *f = path ? fopen(path, "a") : NULL;
	if (f) {
		fprintf(f, "%s\n", event);
		fclose(f);
	}
}

static int32_t fake_runtime_create(relmux_log_fn log_fn, void *user_data, relmux_runtime_t **out)
{
	record(user_data ? "create user_data" : "create");
	if (log_fn) {
		log_fn(user_data, 1, NULL);
		log_fn(user_data, 1, "fake runtime up");
	}
#if defined(FAKE_CREATE_FAILS)
	*out = NULL;
	return RELMUX_ERR_CREATE;
#elif defined(FAKE_CREATE_NULL)
	*out = NULL;
	return RELMUX_OK;
#else
	*out = (relmux_runtime_t *)&fake_runtime_object;
	return RELMUX_OK;
#endif
}

static void fake_runtime_destroy(relmux_runtime_t *runtime)
{
	record(runtime == (relmux_runtime_t *)&fake_runtime_object ? "destroy" : "destroy foreign");
}

static const relmux_vtable_t fake_table = {
    .struct_size = FAKE_STRUCT_SIZE,
    .abi_version = FAKE_ABI_VERSION,
    .runtime_create = fake_runtime_create,
    .runtime_destroy = fake_runtime_destroy,
};

#if defined(FAKE_NO_EXPORT)
RELMUX_API const relmux_vtable_t *relmux_get_table(void)
{
	return &fake_table;
}
#else
RELMUX_API const relmux_vtable_t *relmux_get_vtable(void)
{
#if defined(FAKE_NULL_TABLE)
	(void)fake_table;
	return NULL;
#else
	return &fake_table;
#endif
}
#endif
