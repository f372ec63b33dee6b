/* Loads the runtime the way a plain C host would and makes one runtime through the table. */
#include "norvane_cam_webrtc.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

/* Counted by on_log; main requires exactly one log line across one create and destroy, and exits
   with 5 otherwise. */
static int log_lines;

static void on_log(void *user_data, int32_t level, const char *message)
{
	(void)user_data;
	printf("log %d: %s\n", (int)level, message);
	log_lines++;
}

int main(int argc, char **argv)
{
	const char *path = argc > 1 ? argv[1] : "./norvane_cam_webrtc.so";
	void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
	if (!lib) {
		fprintf(stderr, "dlopen: %s\n", dlerror());
		return 1;
	}
	typedef const relmux_vtable_t *(*get_vtable_fn)(void);
	get_vtable_fn get_vtable = (get_vtable_fn)dlsym(lib, "relmux_get_vtable");
	if (!get_vtable)
		return 2;
	const relmux_vtable_t *vt = get_vtable();
	/* Checks the table's size and ABI version before any entry is called, so a mismatched library
	   exits with 3. */
	if (vt->struct_size < 104 || vt->abi_version != RELMUX_ABI_VERSION)
		return 3;
	relmux_runtime_t *rt = NULL;
	/* Both a RELMUX_OK status and a non-null runtime are required; either failure gives exit code
	   4. */
	if (vt->runtime_create(on_log, NULL, &rt) != RELMUX_OK || rt == NULL)
		return 4;
	vt->runtime_destroy(rt);
	if (log_lines != 1)
		return 5;
	dlclose(lib);
	printf("1 passed, 0 failed\n");
	return 0;
}
