#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace platform {

namespace {

constexpr char kAttribute[] = "purpose";
constexpr char kAttributeValue[] = "vault-master-key";

const SecretSchema *Schema()
{
	static const SecretSchema schema = {
	    "org.norvane.VivorovOdu.VaultKey",
	    SECRET_SCHEMA_NONE,
	    {{kAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
	};
	return &schema;
}

// Without a session bus libsecret would try to autolaunch one; skip it outright.
bool SessionBusLikely()
{
	if (const char *addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr)
		return true;
	const char *runtime = std::getenv("XDG_RUNTIME_DIR");
	if (!runtime || !*runtime)
		return false;
	struct stat st;
	return stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string ToHex(const AesKey &key)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (uint8_t b : key) {
		out.push_back(digits[b >> 4]);
		out.push_back(digits[b & 15]);
	}
	return out;
}

bool FromHex(const char *text, AesKey *key)
{
	auto nibble = [](char c) -> int {
		if (c >= '0' && c <= '9')
			return c - '0';
		if (c >= 'a' && c <= 'f')
			return c - 'a' + 10;
		return -1;
	};
	for (size_t i = 0; i < key->size(); ++i) {
		int hi = nibble(text[2 * i]);
		int lo = hi < 0 ? -1 : nibble(text[2 * i + 1]);
		if (hi < 0 || lo < 0)
			return false;
		(*key)[i] = static_cast<uint8_t>(hi << 4 | lo);
	}
	return text[2 * key->size()] == '\0';
}

// NoService: no session bus, or nobody provides the Secret Service on it. Failed: the call went
// wrong (time-out, service still starting, locked keyring), so whether a key is stored is unknown.
enum class Keyring { NoService, Failed, Missing, Found };

bool MeansNoService(const GError *error)
{
	return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
	       g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

Keyring KeyringLookup(AesKey *key, KeyringCancel *cancel = nullptr)
{
	if (!SessionBusLikely())
		return Keyring::NoService;
	GCancellable *cancellable = nullptr;
	if (cancel) {
		cancellable = static_cast<GCancellable *>(cancel->Acquire());
		if (!cancellable)
			return Keyring::Failed;
	}
	GError *error = nullptr;
	gchar *text =
	    secret_password_lookup_sync(Schema(), cancellable, &error, kAttribute, kAttributeValue, nullptr);
	if (cancellable)
		g_object_unref(cancellable);
	if (error) {
		const bool absent = MeansNoService(error);
		g_error_free(error);
		// libsecret keeps its connection to the service it first met; after a failure the next
		// call must start afresh, or a restarted keyring daemon would never be reached again.
		secret_service_disconnect();
		return absent ? Keyring::NoService : Keyring::Failed;
	}
	if (!text)
		return Keyring::Missing;
	bool ok = FromHex(text, key);
	secret_password_free(text);
	return ok ? Keyring::Found : Keyring::Missing;
}

bool KeyringStore(const AesKey &key)
{
	std::string hex = ToHex(key);
	GError *error = nullptr;
	gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, "Vivorov Odu settings vault key",
						 hex.c_str(), nullptr, &error, kAttribute, kAttributeValue, nullptr);
	SecureWipe(hex);
	if (error) {
		g_error_free(error);
		secret_service_disconnect();
		return false;
	}
	return ok;
}

bool ReadExact(int fd, void *buf, size_t n)
{
	auto *p = static_cast<uint8_t *>(buf);
	size_t done = 0;
	while (done < n) {
		ssize_t got = read(fd, p + done, n - done);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			return false;
		done += static_cast<size_t>(got);
	}
	return true;
}

bool ReadKeyFile(const std::string &path, AesKey *key, int *err)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	if (fd < 0) {
		*err = errno;
		return false;
	}
	struct stat st;
	bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(key->size()) &&
		  ReadExact(fd, key->data(), key->size());
	close(fd);
	if (!ok)
		*err = EINVAL;
	return ok;
}

// Writes a fresh key under a private name and links it into place, so a concurrent maker
// either wins or finds a complete key.
bool CreateKeyFile(const std::string &path, AesKey *key, int *err)
{
	AesKey fresh;
	RandomBytes(fresh.data(), fresh.size());
	std::string tmp = path + ".new." + std::to_string(getpid());
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
	if (fd < 0) {
		*err = errno;
		return false;
	}
	bool ok = write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) && fsync(fd) == 0;
	int saved = errno;
	close(fd);
	if (ok && link(tmp.c_str(), path.c_str()) != 0) {
		saved = errno;
		ok = false;
	}
	unlink(tmp.c_str());
	SecureWipe(fresh.data(), fresh.size());
	if (!ok) {
		if (saved == EEXIST)
			return ReadKeyFile(path, key, err);
		*err = saved;
		return false;
	}
	size_t slash = path.rfind('/');
	if (slash != std::string::npos) {
		int dir = open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (dir >= 0) {
			fsync(dir);
			close(dir);
		}
	}
	return ReadKeyFile(path, key, err);
}

} // namespace

KeyringCancel::~KeyringCancel()
{
	if (cancellable)
		g_object_unref(static_cast<GCancellable *>(cancellable));
}

void KeyringCancel::Cancel()
{
	std::lock_guard lock(mutex);
	cancelled = true;
	// Thread-safe: a call waiting in another thread's main context ends with G_IO_ERROR_CANCELLED.
	if (cancellable)
		g_cancellable_cancel(static_cast<GCancellable *>(cancellable));
}

void KeyringCancel::Reset()
{
	std::lock_guard lock(mutex);
	if (!cancelled)
		return;
	// A cancelled GCancellable may still be in use by a call that is ending: replace it.
	if (cancellable)
		g_object_unref(static_cast<GCancellable *>(cancellable));
	cancellable = nullptr;
	cancelled = false;
}

void *KeyringCancel::Acquire()
{
	std::lock_guard lock(mutex);
	if (cancelled)
		return nullptr;
	if (!cancellable)
		cancellable = g_cancellable_new();
	return g_object_ref(static_cast<GCancellable *>(cancellable));
}

bool FindVaultKey(const std::string &key_file, AesKey *key, int *err, KeyringCancel *cancel)
{
	int ignored = 0;
	int *e = err ? err : &ignored;
	if (ReadKeyFile(key_file, key, e))
		return true;
	int file_err = *e;
	switch (KeyringLookup(key, cancel)) {
	case Keyring::Found:
		return true;
	case Keyring::Failed:
		*e = EAGAIN; // the keyring may hold the key: worth another try later
		return false;
	case Keyring::Missing:
	case Keyring::NoService:
		break;
	}
	*e = file_err;
	return false;
}

bool FindOrCreateVaultKey(const std::string &key_file, AesKey *key, int *err)
{
	int ignored = 0;
	int *e = err ? err : &ignored;
	if (ReadKeyFile(key_file, key, e))
		return true;
	switch (KeyringLookup(key)) {
	case Keyring::Found:
		return true;
	case Keyring::Missing: {
		AesKey fresh;
		RandomBytes(fresh.data(), fresh.size());
		bool stored = KeyringStore(fresh);
		// Read back, so two makers agree on one key.
		if (stored && KeyringLookup(key) == Keyring::Found) {
			SecureWipe(fresh.data(), fresh.size());
			return true;
		}
		SecureWipe(fresh.data(), fresh.size());
		break;
	}
	case Keyring::Failed:
	case Keyring::NoService:
		break;
	}
	return CreateKeyFile(key_file, key, e);
}

} // namespace platform
