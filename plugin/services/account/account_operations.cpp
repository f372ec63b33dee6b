#include "services/account/google_sign_in.hpp"
#include "services/account/http.hpp"
#include "services/signaling/service_manager.hpp"
#include "services/settings/vault.hpp"

#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace relmux {

namespace {

constexpr int kRefreshTimeoutMs = 10000;
constexpr int kLogoutTimeoutMs = 3000;

// The name under which the control plane shows this computer.
std::string DeviceName()
{
	char name[256] = {};
	if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0')
		return "Norvane Studio PC";
	return name;
}

std::string Dump(const nlohmann::json &j)
{
	return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

bool RelMuxServiceManager::SignIn(std::string *error)
{
	SignInCancel cancel;
	{
		std::lock_guard<std::mutex> lock(signin_mutex);
		if (signins_closed) {
			if (error)
				*error = kSignInCancelledError;
			return false;
		}
		signins.push_back(&cancel);
	}
	// Leaves the list on every path; Shutdown waits for the list to empty.
	struct Leave {
		RelMuxServiceManager *m;
		SignInCancel *c;
		~Leave()
		{
			{
				std::lock_guard<std::mutex> lock(m->signin_mutex);
				m->signins.erase(std::find(m->signins.begin(), m->signins.end(), c));
			}
			m->signin_cv.notify_all();
		}
	} leave{this, &cancel};

	std::string url, client_id, device_id;
	{
		std::lock_guard<std::mutex> lock(state_mutex);
		// Signed in before the vault is read, the new tokens could never be saved.
		if (vault_pending) {
			if (error)
				*error = kVaultNotReadYet;
			return false;
		}
		url = settings.control_plane_url;
		client_id = settings.desktop_google_client_id;
		device_id = settings.device_id;
	}
	AuthResult result = SignInWithGoogle(url, client_id, device_id, DeviceName(), &cancel);
	if (result.ok && cancel.Cancelled()) {
		// Shut down meanwhile: a late answer stores nothing and starts no worker.
		result.ok = false;
		result.error = kSignInCancelledError;
	}
	if (!result.ok) {
		if (error)
			*error = result.error;
		return false;
	}
	VaultSave save;
	bool save_ready;
	{
		std::lock_guard<std::mutex> lock(state_mutex);
		settings.access_token = result.access_token;
		settings.refresh_token = result.refresh_token;
		settings.google_sub = result.google_sub;
		settings.email = result.email;
		settings.display_name = result.display_name;
		if (!result.stun_urls.empty())
			settings.stun_urls = result.stun_urls;
		save_ready = PrepareVaultSaveLocked(&save, nullptr);
	}
	if (save_ready)
		WriteVaultSave(save, nullptr);
	StartWorker();
	{
		std::lock_guard<std::mutex> lock(worker_mutex);
		reconnect_requested = true;
	}
	worker_cv.notify_all();
	return true;
}

void RelMuxServiceManager::SignOut()
{
	std::string url, access, refresh;
	VaultSave save;
	bool save_ready;
	{
		std::lock_guard<std::mutex> lock(state_mutex);
		url = settings.control_plane_url;
		access = settings.access_token;
		refresh = settings.refresh_token;
		settings.access_token.clear();
		settings.refresh_token.clear();
		settings.google_sub.clear();
		settings.email.clear();
		settings.display_name.clear();
		save_ready = PrepareVaultSaveLocked(&save, nullptr);
	}
	if (save_ready)
		WriteVaultSave(save, nullptr);
	if (!url.empty() && (!access.empty() || !refresh.empty())) {
		nlohmann::json body = nullptr;
		if (!refresh.empty())
			body = nlohmann::json{{"refresh_token", refresh}};
		// The answer does not matter: the local sign-out has happened.
		HttpRequest(url, "POST", "/api/v1/auth/logout", Dump(body), access, kLogoutTimeoutMs);
	}
	{
		std::lock_guard<std::mutex> lock(worker_mutex);
		reconnect_requested = true;
		connected = false;
	}
	worker_cv.notify_all();
	// Closed outside worker_mutex: Close waits for the receive thread, which may take it.
	if (auto client = Client()) {
		std::lock_guard<std::mutex> connection_lock(connection_mutex);
		client->Close();
	}
}

bool RelMuxServiceManager::RefreshToken(std::string *error)
{
	// The exchange runs without state_mutex, so readers of the settings (OBS's UI thread among
	// them) never wait for the control plane; its answer is applied only to the account it was
	// asked for.
	std::string url, refresh_token;
	{
		std::lock_guard<std::mutex> lock(state_mutex);
		url = settings.control_plane_url;
		refresh_token = settings.refresh_token;
	}
	if (refresh_token.empty() || url.empty()) {
		if (error)
			*error = "Not signed in";
		return false;
	}
	const std::string body = Dump(nlohmann::json{{"refresh_token", refresh_token}});
	// On shut-down a refresh still looking up or connecting gives up; one already sent is
	// answered first, since its answer may replace the refresh token.
	HttpResponse resp = HttpRequest(url, "POST", "/api/v1/auth/refresh", body, "", kRefreshTimeoutMs, &stopping,
					true);

	std::string access, fresh_refresh;
	std::vector<std::string> stun;
	if (resp.status == 200) {
		try {
			auto j = nlohmann::json::parse(resp.body);
			// Both tokens are read before either is stored, so a half answer changes nothing.
			access = j.at("access_token").get<std::string>();
			fresh_refresh = j.at("refresh_token").get<std::string>();
			auto it = j.find("stun_urls");
			if (it != j.end() && it->is_array()) {
				for (const auto &entry : *it) {
					if (entry.is_string())
						stun.push_back(entry.get<std::string>());
				}
			}
		} catch (const std::exception &e) {
			if (error)
				*error = e.what();
			return false;
		}
	}

	VaultSave save;
	bool save_ready = false;
	{
		std::lock_guard<std::mutex> lock(state_mutex);
		// A sign-out, a new sign-in, another refresh or a new control-plane URL while the request
		// was out: the answer belongs to an account state that is gone and must not undo what
		// replaced it.
		if (settings.refresh_token != refresh_token || settings.control_plane_url != url) {
			if (error)
				*error = settings.refresh_token.empty() ? "Not signed in" : "Refresh superseded";
			return false;
		}
		if (resp.status == 200) {
			settings.access_token = std::move(access);
			settings.refresh_token = std::move(fresh_refresh);
			if (!stun.empty())
				settings.stun_urls = std::move(stun);
			save_ready = PrepareVaultSaveLocked(&save, nullptr);
		} else if (resp.status == 401) {
			settings.access_token.clear();
			settings.refresh_token.clear();
			save_ready = PrepareVaultSaveLocked(&save, nullptr);
		}
	}
	if (save_ready)
		WriteVaultSave(save, nullptr);
	if (resp.status == 200)
		return true;
	if (error)
		*error = "Refresh failed (" + std::to_string(resp.status) + ")";
	return false;
}

} // namespace relmux
