#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "services/signaling/source_signaling_target.hpp"

namespace relmux {

// The registered camera sources, unique by UUID and by channel code, and the routing table of the
// inbound messages. The registry never owns a source. Calls into a source made outside the lock
// (message handlers, announcements) go through a SourcePin; Unregister waits until every pin of
// that source held by another thread is gone, so a source is never called after its
// unregistration has returned.
class SourceRegistry {
public:
	using IdMaker = std::function<std::string()>;

	// Keeps a registered source callable while it is held. Movable, not copyable.
	class SourcePin {
	public:
		SourcePin() = default;
		SourcePin(SourcePin &&other) noexcept;
		SourcePin &operator=(SourcePin &&other) noexcept;
		SourcePin(const SourcePin &) = delete;
		SourcePin &operator=(const SourcePin &) = delete;
		~SourcePin();

		ISourceSignalingTarget *get() const { return target; }
		ISourceSignalingTarget *operator->() const { return target; }
		explicit operator bool() const { return target != nullptr; }
		void Release();

	private:
		friend class SourceRegistry;
		SourcePin(SourceRegistry *owner, ISourceSignalingTarget *target);
		SourceRegistry *owner = nullptr;
		ISourceSignalingTarget *target = nullptr;
	};

	// make_uuid and make_code draw fresh identifiers; they run under the registry lock.
	SourceRegistry(IdMaker make_uuid, IdMaker make_code);
	~SourceRegistry();
	SourceRegistry(const SourceRegistry &) = delete;
	SourceRegistry &operator=(const SourceRegistry &) = delete;

	// Registers (or registers again) target and writes the UUID and code it must use from now on.
	// Returns false, doing nothing, when an argument is null.
	bool Register(ISourceSignalingTarget *target, const std::string &wanted_uuid, const std::string &wanted_code,
		      std::string *out_uuid, std::string *out_code);
	// Forgets target, then waits until no other thread is still calling into it through a pin.
	// The caller must hold no lock that a handler or getter of target takes.
	void Unregister(ISourceSignalingTarget *target);
	// Moves target's code entry from previous_code (when it is target's) to new_code.
	void MoveChannelCode(ISourceSignalingTarget *target, const std::string &previous_code,
			     const std::string &new_code);
	// One summary per source in registration order; the getters run under the registry lock.
	std::vector<SourceSummary> List();
	// Forgets every source without telling anyone. Pins still held stay valid.
	void Clear();

	// The source registered under uuid (exact bytes), pinned; empty when there is none.
	SourcePin Find(const std::string &uuid);
	// Every registered source in registration order, pinned.
	std::vector<SourcePin> PinAll();

	bool IsRegistered(ISourceSignalingTarget *target);

private:
	struct Holders {
		std::vector<std::thread::id> threads;
	};

	SourcePin PinLocked(ISourceSignalingTarget *target);
	void Unpin(ISourceSignalingTarget *target);
	void EraseEntriesLocked(ISourceSignalingTarget *target);

	IdMaker make_uuid;
	IdMaker make_code;

	std::mutex sources_mutex;
	std::vector<ISourceSignalingTarget *> sources;
	std::unordered_map<std::string, ISourceSignalingTarget *> sources_by_uuid;
	std::unordered_map<std::string, ISourceSignalingTarget *> sources_by_code;
	// Threads currently calling into each source outside the lock; kept across Clear.
	std::unordered_map<ISourceSignalingTarget *, Holders> pins;
	std::condition_variable pins_cv;
};

} // namespace relmux
