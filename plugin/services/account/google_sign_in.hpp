#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace relmux {

// Outcome of one interactive sign-in. When `ok` is false only `error` is meaningful.
struct AuthResult {
	bool ok = false;
	std::string access_token;
	std::string refresh_token;
	std::string google_sub;
	std::string email;
	std::string display_name;
	std::vector<std::string> stun_urls;
	std::string error;
};

// Ends a sign-in in progress from another thread: its wait for the browser returns at once, its
// code exchange is abandoned, and the sign-in fails with kSignInCancelledError.
class SignInCancel {
public:
	SignInCancel();
	~SignInCancel();
	SignInCancel(const SignInCancel &) = delete;
	SignInCancel &operator=(const SignInCancel &) = delete;
	void Cancel();
	bool Cancelled() const { return cancelled_.load(); }
	const std::atomic<bool> *flag() const { return &cancelled_; }
	// Readable once cancelled; -1 when it could not be made (the wait then polls the flag).
	int wake_fd() const { return fd_; }

private:
	std::atomic<bool> cancelled_{false};
	int fd_ = -1;
};

extern const char kSignInCancelledError[];

// Runs the OAuth authorization-code flow with PKCE in the user's browser, receives the redirect
// on a one-shot listener on 127.0.0.1 and exchanges the code at the control plane. Blocks for up
// to two minutes waiting for the browser, then for the exchange. Stores nothing.
AuthResult SignInWithGoogle(const std::string &control_plane_url, const std::string &desktop_google_client_id,
			    const std::string &device_id, const std::string &device_name,
			    const SignInCancel *cancel = nullptr);

// Tests only: how long SignInWithGoogle waits for the browser's callback (120 s otherwise).
void SetSignInCallbackWaitForTesting(std::chrono::milliseconds wait);

} // namespace relmux
