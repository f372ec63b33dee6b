#pragma once

#include <mutex>

namespace relmux {

// Keeps the SCTP stack of GStreamer's SCTP plug-in (usrsctp, built into it) started for as long
// as a runtime lives. The plug-in finishes the stack when its last association goes and ignores a
// finish that fails (a closed socket whose teardown is still pending); the next association starts
// it again, which resets the stack's locks and lists under the old timer thread, still running.
// One association of our own keeps the plug-in's count above zero, so the stack starts once: its
// id is one webrtcbin never draws (it draws below 65535), and it never opens a socket.
class SctpStackHold {
public:
	SctpStackHold() = default;
	~SctpStackHold();
	SctpStackHold(const SctpStackHold &) = delete;
	SctpStackHold &operator=(const SctpStackHold &) = delete;

	// Takes the hold once; later calls return at once. Called before a peer is built.
	void Take();

private:
	std::once_flag once_;
	bool held_ = false; // set once, in Take
};

} // namespace relmux
