/*
 * Tracks registered sources under one mutex in three views: a vector in registration order and
 * maps from UUID and from channel code to the source. Find and PinAll record the calling thread in
 * pins while holding the lock and return a SourcePin; releasing the pin calls Unpin, which drops
 * one record and wakes pins_cv. Unregister removes the routing entries first, so no new pin can be
 * taken, then waits on pins_cv for the pins other threads still hold.
 */
#include "services/signaling/source_registry.hpp"

#include <algorithm>
#include <utility>

namespace relmux {

SourceRegistry::SourcePin::SourcePin(SourceRegistry *owner_, ISourceSignalingTarget *target_)
    : owner(owner_), target(target_)
{
}

// The moved-from pin is left empty, so only one of the two ever calls Unpin.
SourceRegistry::SourcePin::SourcePin(SourcePin &&other) noexcept
    : owner(std::exchange(other.owner, nullptr)), target(std::exchange(other.target, nullptr))
{
}

SourceRegistry::SourcePin &SourceRegistry::SourcePin::operator=(SourcePin &&other) noexcept
{
	// Without the self-check, Release would clear the pointers and the exchanges would then read
	// back nulls, losing the pin.
	if (this != &other) {
		Release();
		owner = std::exchange(other.owner, nullptr);
		target = std::exchange(other.target, nullptr);
	}
	return *this;
}

SourceRegistry::SourcePin::~SourcePin()
{
	Release();
}

// Calling Release again does nothing, because both pointers are already null.
void SourceRegistry::SourcePin::Release()
{
	if (owner && target)
		owner->Unpin(target);
	owner = nullptr;
	target = nullptr;
}

SourceRegistry::SourceRegistry(IdMaker make_uuid_, IdMaker make_code_)
    : make_uuid(std::move(make_uuid_)), make_code(std::move(make_code_))
{
}

SourceRegistry::~SourceRegistry() = default;

bool SourceRegistry::Register(ISourceSignalingTarget *target, const std::string &wanted_uuid,
			      const std::string &wanted_code, std::string *out_uuid, std::string *out_code)
{
	if (!target || !out_uuid || !out_code)
		return false;

	std::lock_guard<std::mutex> lock(sources_mutex);
	std::string uuid = wanted_uuid;
	std::string code = wanted_code;

	// A key counts as taken only when it maps to a different source; a key that target already
	// holds is free for target.
	auto held_by_other = [target](const auto &map, const std::string &key) {
		auto it = map.find(key);
		return it != map.end() && it->second != target;
	};
	// Example: A re-registers wanting "u1", which A already holds, and keeps it; if B holds "u1",
	// A draws a fresh UUID and, with it, a fresh code.
	const bool new_uuid = uuid.empty() || held_by_other(sources_by_uuid, uuid);
	// A source that has to take a new UUID takes a new code with it.
	const bool new_code = new_uuid || code.empty() || held_by_other(sources_by_code, code);

	if (new_uuid) {
		// Redraws until the maker returns an unused value, all while the lock is held.
		do {
			uuid = make_uuid();
		} while (sources_by_uuid.count(uuid) != 0);
	}
	if (new_code) {
		// A code that target itself holds counts as taken too.
		do {
			code = make_code();
		} while (sources_by_code.count(code) != 0);
	}

	// Drops target's old UUID and code entries, so each source ends with exactly one of each.
	EraseEntriesLocked(target);
	// A source that registers again keeps its place in the order and is not added twice.
	if (std::find(sources.begin(), sources.end(), target) == sources.end())
		sources.push_back(target);
	sources_by_uuid[uuid] = target;
	sources_by_code[code] = target;
	*out_uuid = uuid;
	*out_code = code;
	return true;
}

void SourceRegistry::Unregister(ISourceSignalingTarget *target)
{
	if (!target)
		return;

	std::unique_lock<std::mutex> lock(sources_mutex);
	sources.erase(std::remove(sources.begin(), sources.end(), target), sources.end());
	EraseEntriesLocked(target);

	// Nothing can pin target any more; wait for the calls already under way on other threads.
	// Pins held by this very thread (a source unregistering from inside its own handler) would
	// never drain, so they are not waited for.
	const std::thread::id self = std::this_thread::get_id();
	// wait releases the lock while blocked; the predicate holds once target has no pin record, or
	// only records of this thread.
	pins_cv.wait(lock, [&] {
		auto it = pins.find(target);
		if (it == pins.end())
			return true;
		const auto &threads = it->second.threads;
		return std::all_of(threads.begin(), threads.end(), [&](std::thread::id id) { return id == self; });
	});
}

void SourceRegistry::MoveChannelCode(ISourceSignalingTarget *target, const std::string &previous_code,
				     const std::string &new_code)
{
	if (!target)
		return;

	std::lock_guard<std::mutex> lock(sources_mutex);
	// The old code entry is erased only while it still maps to target.
	if (!previous_code.empty()) {
		auto it = sources_by_code.find(previous_code);
		if (it != sources_by_code.end() && it->second == target)
			sources_by_code.erase(it);
	}
	sources_by_code[new_code] = target;
}

// The getters run under sources_mutex, which is not recursive, so a getter that calls back into
// the registry deadlocks.
std::vector<SourceSummary> SourceRegistry::List()
{
	std::lock_guard<std::mutex> lock(sources_mutex);
	std::vector<SourceSummary> list;
	list.reserve(sources.size());
	for (ISourceSignalingTarget *target : sources) {
		SourceSummary summary;
		summary.source_uuid = target->GetSourceUuid();
		summary.channel_code = target->GetChannelCode();
		summary.source_label = target->GetSourceLabel();
		list.push_back(std::move(summary));
	}
	return list;
}

// pins is left untouched, so pins already taken still release through Unpin.
void SourceRegistry::Clear()
{
	std::lock_guard<std::mutex> lock(sources_mutex);
	sources.clear();
	sources_by_uuid.clear();
	sources_by_code.clear();
}

SourceRegistry::SourcePin SourceRegistry::Find(const std::string &uuid)
{
	std::lock_guard<std::mutex> lock(sources_mutex);
	auto it = sources_by_uuid.find(uuid);
	if (it == sources_by_uuid.end())
		return SourcePin();
	return PinLocked(it->second);
}

std::vector<SourceRegistry::SourcePin> SourceRegistry::PinAll()
{
	std::lock_guard<std::mutex> lock(sources_mutex);
	std::vector<SourcePin> all;
	all.reserve(sources.size());
	for (ISourceSignalingTarget *target : sources)
		all.push_back(PinLocked(target));
	return all;
}

bool SourceRegistry::IsRegistered(ISourceSignalingTarget *target)
{
	std::lock_guard<std::mutex> lock(sources_mutex);
	return std::find(sources.begin(), sources.end(), target) != sources.end();
}

// The caller must hold sources_mutex. Each pin adds one entry, so a thread that pins one source
// twice is recorded twice.
SourceRegistry::SourcePin SourceRegistry::PinLocked(ISourceSignalingTarget *target)
{
	pins[target].threads.push_back(std::this_thread::get_id());
	return SourcePin(this, target);
}

// Takes sources_mutex itself, so a pin must not be released while that lock is held.
void SourceRegistry::Unpin(ISourceSignalingTarget *target)
{
	{
		std::lock_guard<std::mutex> lock(sources_mutex);
		auto it = pins.find(target);
		if (it == pins.end())
			return;
		auto &threads = it->second.threads;
		auto mine = std::find(threads.begin(), threads.end(), std::this_thread::get_id());
		// A pin moved to another thread is released there: drop any one entry then.
		if (mine == threads.end())
			mine = threads.begin();
		if (mine != threads.end())
			threads.erase(mine);
		// Removing the emptied record is what lets Unregister's predicate see no record at all.
		if (threads.empty())
			pins.erase(it);
	}
	// Notifies after the lock scope closes, so woken waiters can take the lock at once.
	pins_cv.notify_all();
}

void SourceRegistry::EraseEntriesLocked(ISourceSignalingTarget *target)
{
	std::erase_if(sources_by_uuid, [target](const auto &entry) { return entry.second == target; });
	std::erase_if(sources_by_code, [target](const auto &entry) { return entry.second == target; });
}

} // namespace relmux
