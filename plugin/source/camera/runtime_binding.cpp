/*
 * Routes the camera source's runtime calls to the process-wide runtime loader, or, once
 * SetRuntimeForTesting has run, to the table and runtime it stored; nothing here clears that
 * switch.
 */
#include "runtime_binding.hpp"

#include "runtime_loader.hpp"

#include <atomic>

namespace relmux {

namespace {
std::atomic<bool> overridden{false};
std::atomic<const relmux_vtable_t *> test_table{nullptr};
std::atomic<relmux_runtime_t *> test_runtime{nullptr};
} // namespace

void EnsureRuntimeLoaded()
{
	if (!overridden.load())
		RuntimeLoader::Instance().EnsureLoaded(nullptr);
}

const relmux_vtable_t *RuntimeTable()
{
	return overridden.load() ? test_table.load() : RuntimeLoader::Instance().GetVTable();
}

relmux_runtime_t *RuntimeHandle()
{
	return overridden.load() ? test_runtime.load() : RuntimeLoader::Instance().GetRuntime();
}

void SetRuntimeForTesting(const relmux_vtable_t *table, relmux_runtime_t *runtime)
{
	test_table.store(table);
	test_runtime.store(runtime);
	// Raised last, so a reader that sees the flag set also finds both pointers already stored.
	overridden.store(true);
}

} // namespace relmux
