/*
 * Keeps secrets in the system's credential store, writes files meant for one user, and takes a
 * lock shared between processes, with separate code for Windows and POSIX. The credential
 * functions keep no state: each call names its entry by service and account, and a store failure
 * becomes a CredentialStoreError. write_private_file reports failures as an error code instead,
 * and works through a temporary file so that dst is replaced whole or, up to the rename, left as
 * it was. FileLock opens its file at the first try_lock and keeps it open between attempts.
 */
#include "platform/credentials.h"

#ifdef _WIN32
#include "base/win32.h"
// After windows.h, which it needs.
#include <wincred.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#ifdef ORVANE_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif
#endif

#include <memory>
#include <vector>

#include "base/crypto.h"
#include "platform/files.h"

namespace orvane::platform {

namespace fs = std::filesystem;

#ifdef _WIN32

namespace {
// For service "app" and account "me" the entry is "app:me". Set, get and delete must agree on this
// form, and a change would lose sight of entries already stored.
std::wstring target_name(const std::string& service, const std::string& account) {
  return win32::widen(service + ":" + account);
}
std::string last_error_text() {
  return std::system_category().message(static_cast<int>(::GetLastError()));
}
}  // namespace

void credential_set(const std::string& service, const std::string& account,
                    const std::string& secret) {
  auto target = target_name(service, account);
  auto user = win32::widen(account);
  // The structure borrows the strings' buffers, which have to live until CredWriteW returns. The
  // secret goes in as bytes with a length, without a terminator.
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = target.data();
  cred.UserName = user.data();
  cred.CredentialBlobSize = static_cast<DWORD>(secret.size());
  cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!::CredWriteW(&cred, 0)) throw CredentialStoreError(last_error_text());
}

std::optional<std::string> credential_get(const std::string& service, const std::string& account) {
  auto target = target_name(service, account);
  PCREDENTIALW cred = nullptr;
  if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    if (::GetLastError() == ERROR_NOT_FOUND) return std::nullopt;
    throw CredentialStoreError(last_error_text());
  }
  // Copied by length, as the blob has no terminator, and before CredFree releases it.
  std::string secret(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  ::CredFree(cred);
  return secret;
}

void credential_delete(const std::string& service, const std::string& account) {
  auto target = target_name(service, account);
  if (!::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0) && ::GetLastError() != ERROR_NOT_FOUND)
    throw CredentialStoreError(last_error_text());
}

std::error_code write_private_file(const fs::path& dst, std::string_view data) {
  fs::path tmp = dst;
  tmp += ".tmp-" + random_hex(4);
  if (auto ec = write_new_file_synced(tmp, data)) return ec;
  if (auto ec = rename_replace(tmp, dst)) {
    remove_file(tmp);
    return ec;
  }
  // By now dst holds the new data, so an error from here does not mean that the old content is
  // still there.
  return sync_directory(dst.parent_path());
}

FileLock::FileLock(const fs::path& p) : path_(p) {}

FileLock::~FileLock() {
  if (handle_) {
    if (held_) {
      // Unlocking has to name the same range as the locking: one byte at offset 0.
      OVERLAPPED ov{};
      ::UnlockFileEx(static_cast<HANDLE>(handle_), 0, 1, 0, &ov);
    }
    ::CloseHandle(static_cast<HANDLE>(handle_));
  }
}

bool FileLock::try_lock() {
  if (held_) return true;
  if (!handle_) {
    HANDLE h = ::CreateFileW(path_.c_str(), FILE_APPEND_DATA | GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    handle_ = h;
  }
  // The first byte, as every other holder of this file locks it.
  OVERLAPPED ov{};
  held_ = ::LockFileEx(static_cast<HANDLE>(handle_),
                       LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov) != 0;
  return held_;
}

#else

#ifdef ORVANE_HAVE_LIBSECRET
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"org.orvane.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

[[noreturn]] void throw_store_error(GError* error) {
  // Takes ownership of error, which may be null; its text is copied before the free.
  std::string text = error && error->message ? error->message : "credential store unavailable";
  if (error) g_error_free(error);
  throw CredentialStoreError(text);
}

}  // namespace

void credential_set(const std::string& service, const std::string& account,
                    const std::string& secret) {
  GError* error = nullptr;
  std::string label = service + " (" + account + ")";
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           secret.c_str(), nullptr, &error, "service",
                                           service.c_str(), "account", account.c_str(), nullptr);
  if (!ok || error) throw_store_error(error);
}

std::optional<std::string> credential_get(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(),
                                             "account", account.c_str(), nullptr);
  if (error) throw_store_error(error);
  // No error and no result: the entry does not exist.
  if (!found) return std::nullopt;
  std::string out(found);
  secret_password_free(found);
  return out;
}

void credential_delete(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  // The return value is ignored because false without an error just means that nothing matched.
  secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                             account.c_str(), nullptr);
  if (error) throw_store_error(error);
}

#else

// Throws like a store that cannot be used, so callers need no separate case for such a build.
void credential_set(const std::string&, const std::string&, const std::string&) {
  throw CredentialStoreError("no credential store was built into this program");
}
std::optional<std::string> credential_get(const std::string&, const std::string&) {
  throw CredentialStoreError("no credential store was built into this program");
}
void credential_delete(const std::string&, const std::string&) {
  throw CredentialStoreError("no credential store was built into this program");
}

#endif

namespace {
std::error_code errno_code(int e) {
  return std::error_code(e, std::generic_category());
}
}  // namespace

std::error_code write_private_file(const fs::path& dst, std::string_view data) {
  fs::path tmp = dst;
  tmp += ".tmp-" + random_hex(4);
  // Private from its first byte: a mode set after the write would leave a moment to read it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno_code(errno);
  std::error_code ec;
  size_t off = 0;
  // write may take less than asked: if it takes 4 of 10 bytes, off becomes 4 and the next call
  // offers the other 6.
  while (!ec && off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = errno_code(errno);
    } else {
      off += static_cast<size_t>(n);
    }
  }
  // The umask can strip bits from the mode given to open; this sets exactly 0600.
  if (!ec && ::fchmod(fd, 0600) != 0) ec = errno_code(errno);
  // Flushed before the rename, so a crash does not leave dst naming a file whose data never
  // reached the disk.
  if (!ec && ::fsync(fd) != 0) ec = errno_code(errno);
  // Closed whether or not a step failed, and an earlier error is kept over one from close.
  if (::close(fd) != 0 && !ec) ec = errno_code(errno);
  if (!ec && ::rename(tmp.c_str(), dst.c_str()) != 0) ec = errno_code(errno);
  if (ec) {
    ::unlink(tmp.c_str());
    return ec;
  }
  return sync_directory(dst.parent_path());
}

FileLock::FileLock(const fs::path& p) : path_(p) {}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    if (held_) ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

bool FileLock::try_lock() {
  if (held_) return true;
  if (fd_ < 0) {
    // Close-on-exec matters for the lock: a started program that inherited the descriptor could
    // keep the lock after this process ends.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
  }
  // A flock lock belongs to this one opening of the file, so a second FileLock on the same path is
  // refused even within this process. False covers contention and errors alike.
  held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  return held_;
}

#endif

}  // namespace orvane::platform
