#pragma once

#include "norvane_cam_webrtc.h"

namespace relmux {

// The camera source's way to the process's one runtime. Normally the runtime loader; tests may
// install a table of their own for the life of the process.
void EnsureRuntimeLoaded();
const relmux_vtable_t *RuntimeTable();
relmux_runtime_t *RuntimeHandle();

// Tests only: from now on the sources use this table and runtime (either may be null: no
// runtime). Set before any source exists.
void SetRuntimeForTesting(const relmux_vtable_t *table, relmux_runtime_t *runtime);

} // namespace relmux
