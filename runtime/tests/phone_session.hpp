#pragma once

// One session between a peer of the runtime and the Chromium phone.

#include "peer_test_support.hpp"
#include "phone_process.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace peertest {

// "candidate:<foundation> <component> <transport> ...": the transport is TCP.
inline bool IsTcpCandidate(const std::string &candidate)
{
	std::istringstream fields(candidate);
	std::string foundation, component, transport;
	fields >> foundation >> component >> transport;
	for (char &ch : transport)
		ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
	return transport == "tcp";
}

struct PhoneSession {
	PhoneProcess &phone;
	PeerEvents events;
	CandidateRelay relay;
	std::shared_ptr<CountingVideoSink> sink = std::make_shared<CountingVideoSink>();
	relmux_peer_t *peer = nullptr;
	std::string offer;
	std::string answer;
	int answer_result = -100;
	std::chrono::steady_clock::time_point offer_time;
	std::chrono::steady_clock::duration create_time{};
	std::chrono::steady_clock::duration answer_time{};
	// Off: access units go on to the peer's own decoder and delivery instead of the counting sink.
	bool count_units = true;
	// Off: only our UDP candidates reach the phone. Chromium's active TCP can reach our passive TCP
	// candidate before a UDP pair is checked on a loaded machine, and the session then stays on
	// that pair, its far end peer-reflexive (a STUN-mapped path) for good.
	bool forward_tcp_candidates = true;
	// When set, each candidate passes through these on its way (to the phone from the peer, to the
	// peer from the phone); an empty result drops it.
	std::function<std::string(const std::string &)> rewrite_to_phone, rewrite_to_peer;
	// A restart's offer takes this long to reach the peer, as through a control plane: the
	// phone's new ports meanwhile reach our candidates with our old credentials.
	int offer_delay_ms = 0;

	explicit PhoneSession(PhoneProcess &p) : phone(p) {}
	~PhoneSession() { Close(); }

	// Starts the phone's side and waits for its offer.
	bool StartPhone(PhoneProcess::Json options = PhoneProcess::Json::object())
	{
		phone.OnCandidate([this](const PhoneProcess::Json &c) {
			std::string text = c.value("candidate", "");
			if (rewrite_to_peer && (text = rewrite_to_peer(text)).empty())
				return;
			relay.Add(c.value("sdpMLineIndex", 0), text, c.value("sdpMid", ""));
		});
		options["type"] = "start";
		phone.Send(options);
		auto o = phone.WaitFor("offer", 60000);
		if (!o)
			return false;
		offer = (*o)["sdp"];
		offer_time = std::chrono::steady_clock::now();
		return true;
	}

	// Creates the peer, answers and trickles candidates both ways.
	bool Answer(relmux_runtime_t *rt, relmux_peer_config_t config)
	{
		{
			std::lock_guard<std::mutex> lock(events.mutex);
			events.forward_candidate = [this](int mline, const std::string &c, const std::string &mid) {
				if (!forward_tcp_candidates && IsTcpCandidate(c))
					return;
				const std::string text = rewrite_to_phone ? rewrite_to_phone(c) : c;
				if (text.empty())
					return;
				phone.Send({{"type", "candidate"},
					    {"candidate", text},
					    {"sdpMid", mid},
					    {"sdpMLineIndex", mline}});
			};
		}
		const auto t0 = std::chrono::steady_clock::now();
		if (relmux_peer_create(rt, &config, &peer) != RELMUX_OK)
			return false;
		const auto t1 = std::chrono::steady_clock::now();
		if (count_units) {
			peer->impl->SetVideoSink(sink);
			sink->destroyed = &events.destroyed;
		}
		char *text = nullptr;
		answer_result = relmux_peer_set_remote_offer_and_create_answer(peer, offer.c_str(), &text);
		create_time = t1 - t0;
		answer_time = std::chrono::steady_clock::now() - t1;
		if (answer_result != RELMUX_OK)
			return false;
		answer = text;
		if (std::getenv("NORVANE_PRINT_SDP"))
			std::fprintf(stderr, "ANSWER\n%s\n", text);
		relmux_free_string(text);
		phone.Send({{"type", "answer"}, {"sdp", answer}});
		relay.Attach(peer);
		return true;
	}

	// The phone offers again with new ICE credentials; the peer's answer goes back. Candidates
	// wait behind the answer, as they do in the plug-in.
	bool RestartIce()
	{
		relay.Hold();
		phone.Send({{"type", "restart-ice"}});
		auto o = phone.WaitFor("offer", 20000);
		if (!o)
			return false;
		offer = (*o)["sdp"];
		if (offer_delay_ms > 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(offer_delay_ms));
		char *text = nullptr;
		answer_result = relmux_peer_set_remote_offer_and_create_answer(peer, offer.c_str(), &text);
		if (answer_result != RELMUX_OK)
			return false;
		answer = text;
		relmux_free_string(text);
		phone.Send({{"type", "answer"}, {"sdp", answer}});
		relay.Attach(peer);
		return true;
	}

	bool WaitConnected(int timeout_ms = 20000)
	{
		return events.WaitFor(
		    [](PeerEvents &e) {
			    for (int s : e.states)
				    if (s == 2 || s == 3)
					    return true;
			    return false;
		    },
		    timeout_ms);
	}

	bool WaitUnits(int n, int timeout_ms = 20000)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
		while (sink->units < n && std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		return sink->units >= n;
	}

	// Destroys the peer, then marks its callbacks late, then stops the phone's side.
	void Close()
	{
		phone.OnCandidate(nullptr);
		relay.Detach();
		if (peer) {
			relmux_peer_destroy(peer);
			events.destroyed = true;
			peer = nullptr;
			phone.Send({{"type", "stop"}});
			phone.WaitFor("stopped", 10000);
			phone.Clear();
		}
	}
};

} // namespace peertest
