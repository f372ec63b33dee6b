#pragma once

// Chromium as the phone: runs tests/phone/phone_driver.mjs under node and speaks its JSON lines.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class PhoneProcess {
public:
	using Json = nlohmann::json;

	// With own_network the phone runs in a network namespace of its own with only loopback up;
	// Pid() names it (nsenter -t, or ip link ... netns).
	explicit PhoneProcess(bool own_network = false);
	~PhoneProcess();
	pid_t Pid() const { return pid_; }
	PhoneProcess(const PhoneProcess &) = delete;
	PhoneProcess &operator=(const PhoneProcess &) = delete;

	bool Ready(int timeout_ms = 60000);
	void Send(const Json &command);
	// Takes the first event of that type, waiting up to timeout_ms.
	std::optional<Json> WaitFor(const std::string &type, int timeout_ms);
	// Called on the reader thread for every "candidate" event (instead of queueing it).
	void OnCandidate(std::function<void(const Json &)> fn);
	// Drops queued events.
	void Clear();

private:
	void ReadLoop();

	pid_t pid_ = -1;
	int to_child_ = -1;
	int from_child_ = -1;
	std::thread reader_;
	std::mutex mutex_; // guards events_ and on_candidate_
	std::condition_variable cv_;
	std::deque<Json> events_;
	std::function<void(const Json &)> on_candidate_;
	bool eof_ = false;
};
