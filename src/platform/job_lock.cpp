/*
 * Takes exclusive file locks without blocking, through LockFileEx on Windows and flock elsewhere,
 * and ties each lock to the life of an Impl. Brief holds are also entered in a process-wide set
 * under a mutex. acquire_after_brief_holds consults that set after a refusal, to tell a short wait
 * within this process from a holder it should not wait for.
 */
#include "platform/job_lock.h"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include "base/win32.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace orvane::platform {

namespace {

std::mutex g_held_mu;
// A multiset, because a hold unlocks its file before its name is taken out, so the next holder's
// entry for the same file can overlap with it.
std::multiset<std::string> g_held;  // lock files this process holds briefly

// Brings different spellings of a path to one key, so that a relative and an absolute path to the
// same lock file match; if that fails, the path as given is the key.
std::string held_name(const std::filesystem::path& file) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(file, ec), ec);
  return (ec ? file : p).string();
}

// Registers the hold for its life.
struct HeldHere {
  std::string name;
  explicit HeldHere(std::string n) : name(std::move(n)) {
    std::lock_guard l(g_held_mu);
    g_held.insert(name);
  }
  ~HeldHere() {
    std::lock_guard l(g_held_mu);
    auto it = g_held.find(name);
    // Erasing by iterator drops one entry; erasing by name would also drop another hold's equal
    // entry.
    if (it != g_held.end()) g_held.erase(it);
  }
  HeldHere(const HeldHere&) = delete;
  HeldHere& operator=(const HeldHere&) = delete;
};

}  // namespace

bool JobLock::held_briefly_here(const std::filesystem::path& file) {
  auto name = held_name(file);
  std::lock_guard l(g_held_mu);
  return g_held.count(name) > 0;
}

#ifdef _WIN32

struct JobLock::Impl {
  win32::UniqueHandle handle;
  std::optional<HeldHere> held;
  ~Impl() {
    OVERLAPPED ov{};
    if (handle) ::UnlockFileEx(handle.get(), 0, 1, 0, &ov);
  }
};

std::optional<JobLock> JobLock::try_acquire(const std::filesystem::path& file) {
  HANDLE h = ::CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) win32::throw_last_error("cannot open lock file");
  auto impl = std::make_unique<Impl>();
  impl->handle.reset(h);
  OVERLAPPED ov{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    if (::GetLastError() == ERROR_LOCK_VIOLATION || ::GetLastError() == ERROR_IO_PENDING) {
      // Closed and emptied here, so that ~Impl does not try to unlock a range this handle never
      // locked.
      impl->handle.reset();
      return std::nullopt;
    }
    win32::throw_last_error("cannot lock file");
  }
  return JobLock(std::move(impl));
}

#else

struct JobLock::Impl {
  int fd = -1;
  std::optional<HeldHere> held;
  ~Impl() {
    if (fd >= 0) ::close(fd);  // closing releases the lock
  }
};

std::optional<JobLock> JobLock::try_acquire(const std::filesystem::path& file) {
  // O_CLOEXEC keeps the descriptor out of programs started later; an inherited copy would keep the
  // lock alive after this process closed its own.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open lock file");
  auto impl = std::make_unique<Impl>();
  // From here Impl owns the descriptor, so the refusal and the throw below both close it.
  impl->fd = fd;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "cannot lock file");
  }
  return JobLock(std::move(impl));
}

#endif

std::optional<JobLock> JobLock::try_acquire_briefly(const std::filesystem::path& file) {
  auto lock = try_acquire(file);
  if (lock) lock->impl_->held.emplace(held_name(file));
  return lock;
}

// Tries once even with a zero `wait`, then every 100 ms. The deadline is checked before each
// pause, so the last try can come after it: with 250 ms, tries fall at about 0, 100, 200 and 300
// ms.
std::optional<JobLock> JobLock::acquire_after_brief_holds(const std::filesystem::path& file,
                                                          std::chrono::milliseconds wait,
                                                          const std::function<bool()>& stop) {
  auto lock = try_acquire(file);
  auto until = std::chrono::steady_clock::now() + wait;
  while (!lock && held_briefly_here(file) && std::chrono::steady_clock::now() < until &&
         !(stop && stop())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lock = try_acquire(file);
  }
  return lock;
}

// These members are defined here because destroying the unique_ptr needs the complete Impl, which
// the header only declares.
JobLock::JobLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JobLock::JobLock(JobLock&&) noexcept = default;
JobLock& JobLock::operator=(JobLock&&) noexcept = default;
JobLock::~JobLock() = default;

}  // namespace orvane::platform
