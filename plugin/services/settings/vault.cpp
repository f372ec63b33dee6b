/*
 * Stores a ServiceSettings record as an encrypted file and reads it back. SaveVault serializes the
 * record with the codec, seals it with a key from platform::FindVaultKey or FindOrCreateVaultKey,
 * and replaces the file through a synced temporary beside it. ReadVault reads the file under a
 * size cap, opens it with the same key and description string, parses it, and reports which step
 * failed so a caller can tell a retryable keyring miss from a lost or damaged vault. An empty path
 * means DefaultVaultPath in every entry point, and key bytes and plaintext are wiped once used.
 */
#include "services/settings/vault.hpp"

#include "services/settings/vault_codec.hpp"

#include "platform/crypto.hpp"
#include "platform/secret_store.hpp"
#include "platform/user_paths.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace relmux {

namespace {

// A file larger than 4 MiB, or an empty one, is Unreadable before any buffer of its size is
// allocated.
constexpr off_t kMaxVaultSize = 4 * 1024 * 1024;
// Bound into every blob, as the description string of the original format was.
constexpr char kVaultDescription[] = "NORVANE_CAM_VAULT";
constexpr char kKeyFileName[] = "vault.key";

// "/a/b/secrets.dpapi" gives "/a/b", "/secrets.dpapi" gives "/", and a bare "secrets.dpapi" gives
// "".
std::string ParentDir(const std::string &path)
{
	size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return std::string();
	return slash == 0 ? "/" : path.substr(0, slash);
}

std::string KeyFileFor(const std::string &vault_path)
{
	std::string dir = ParentDir(vault_path);
	// A vault path with no slash gets a bare "vault.key", which resolves against the working
	// directory.
	return dir.empty() ? kKeyFileName : dir + "/" + kKeyFileName;
}

std::string ErrText(const char *prefix, int code)
{
	// The code is printed as unsigned, so -1 reads "4294967295". Callers and tests match on the
	// prefix up to "err=".
	return prefix + std::to_string(static_cast<unsigned>(code)) + ")";
}

void SetError(std::string *error, std::string text)
{
	if (error)
		*error = std::move(text);
}

bool WriteAll(int fd, const std::string &data)
{
	size_t done = 0;
	while (done < data.size()) {
		ssize_t n = write(fd, data.data() + done, data.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		// A write that returns 0 counts as failure, so the loop cannot spin without progress.
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

} // namespace

std::string DefaultVaultPath()
{
	return platform::RoamingConfigDir() + "/Norvane/VivorovOdu/secrets.dpapi";
}

bool LoadVault(ServiceSettings *settings, const std::string &path_in, std::string *error)
{
	return ReadVault(settings, path_in, error, nullptr) == VaultRead::Loaded;
}

VaultRead ReadVault(ServiceSettings *settings, const std::string &path_in, std::string *error,
		    platform::KeyringCancel *cancel)
{
	if (!settings)
		return VaultRead::Unreadable;
	std::string path = path_in.empty() ? DefaultVaultPath() : path_in;

	// O_NONBLOCK keeps a FIFO at this path from blocking the open; S_ISREG below then rejects it.
	// A file that cannot be opened is reported like a missing one: Loaded, with *settings
	// unchanged.
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return VaultRead::Loaded; // no vault yet: keep what the caller has
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxVaultSize) {
		close(fd);
		return VaultRead::Unreadable;
	}
	std::string blob(static_cast<size_t>(st.st_size), '\0');
	size_t done = 0;
	// A file that shrinks while being read leaves done short and is reported as a read failure.
	while (done < blob.size()) {
		ssize_t n = read(fd, blob.data() + done, blob.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		done += static_cast<size_t>(n);
	}
	close(fd);
	if (done != blob.size()) {
		SetError(error, "Failed reading secrets.dpapi");
		return VaultRead::Unreadable;
	}

	platform::AesKey key{};
	int err = 0;
	std::string text;
	// `cancel` lets a keyring call in progress end early instead of waiting for the keyring's
	// answer.
	const bool found = platform::FindVaultKey(KeyFileFor(path), &key, &err, cancel);
	bool opened = found;
	if (opened && !platform::OpenBlob(key, blob, kVaultDescription, &text)) {
		opened = false;
		err = EBADMSG;
	}
	platform::SecureWipe(key.data(), key.size());
	if (!opened) {
		SetError(error, ErrText("Vault decryption failed (err=", err));
		// Key found but the blob would not open or parse: the file itself is at fault, and
		// retrying cannot help.
		if (found)
			return VaultRead::Unreadable;
		// Only EAGAIN marks a keyring that may answer later; any other lookup error means the key
		// is gone.
		return err == EAGAIN ? VaultRead::KeyUnavailable : VaultRead::KeyMissing;
	}
	// ParseSettings writes *settings only on success, so a parse failure leaves the caller's
	// record as it was.
	bool ok = ParseSettings(text, settings, error);
	platform::SecureWipe(text);
	return ok ? VaultRead::Loaded : VaultRead::Unreadable;
}

bool VaultKeyFound(const std::string &path_in)
{
	std::string path = path_in.empty() ? DefaultVaultPath() : path_in;
	platform::AesKey key{};
	int err = 0;
	const bool found = platform::FindVaultKey(KeyFileFor(path), &key, &err);
	platform::SecureWipe(key.data(), key.size());
	return found;
}

bool SaveVault(const ServiceSettings &settings, const std::string &path_in, std::string *error)
{
	std::string path = path_in.empty() ? DefaultVaultPath() : path_in;
	std::string dir = ParentDir(path);
	if (!dir.empty())
		platform::MakePrivateDirs(dir); // a failure shows when the temporary file cannot be made

	std::string text;
	try {
		// A string that is not valid UTF-8 throws here, before any key lookup, so nothing is
		// created or written.
		text = SerializeSettings(settings);
	} catch (const nlohmann::json::exception &e) {
		SetError(error, e.what());
		return false;
	}
	platform::AesKey key{};
	int err = 0;
	std::string blob;
	// A fresh key only for a vault that holds nothing yet: with one that does, a key that cannot
	// be found now (keyring slow or failing) must not be replaced, or the vault is lost for good.
	struct stat existing;
	// A vault that cannot be statted, or a zero-byte one, counts as empty and may get a freshly
	// made key.
	const bool holds_data = stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) && existing.st_size > 0;
	bool sealed = holds_data ? platform::FindVaultKey(KeyFileFor(path), &key, &err)
				 : platform::FindOrCreateVaultKey(KeyFileFor(path), &key, &err);
	if (sealed && !platform::SealBlob(key, text, kVaultDescription, &blob)) {
		sealed = false;
		err = EIO;
	}
	platform::SecureWipe(key.data(), key.size());
	platform::SecureWipe(text);
	if (!sealed) {
		SetError(error, ErrText("Vault encryption failed (err=", err));
		return false;
	}

	std::string tmp = path + ".tmp";
	// The temporary sits in the vault's own directory, so the rename below stays on one filesystem
	// and is atomic.
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0) {
		SetError(error, "Failed opening temporary vault file");
		return false;
	}
	// The new vault must be on the disk before it replaces the old one, or a crash could leave
	// a torn file under the vault's name.
	bool written = WriteAll(fd, blob) && fsync(fd) == 0;
	int write_err = errno;
	// A failing close also fails the save and supplies the reported errno.
	if (close(fd) != 0 && written) {
		written = false;
		write_err = errno;
	}
	if (!written) {
		unlink(tmp.c_str());
		SetError(error, ErrText("Failed writing temporary vault file (err=", write_err));
		return false;
	}
	if (std::rename(tmp.c_str(), path.c_str()) != 0) {
		int rename_err = errno;
		// The old vault is still in place; only the temporary is removed.
		unlink(tmp.c_str());
		SetError(error, ErrText("rename failed (err=", rename_err));
		return false;
	}
	// Syncing the directory makes the rename itself survive a crash.
	platform::SyncDir(dir);
	return true;
}

} // namespace relmux
