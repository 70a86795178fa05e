#include "platform/instance.h"

#ifdef _WIN32
#include <windows.h>

#include <string>
#else
#include <optional>
#include <string>
#include <system_error>

#include "base/fs.h"
#include "platform/job_lock.h"
#endif

namespace orvane::platform {

#ifdef _WIN32
bool another_instance_running(const char* name) {
  std::wstring wide(name, name + std::char_traits<char>::length(name));
  // The handle is deliberately never closed: the name stays claimed until the process ends.
  HANDLE h = CreateMutexW(nullptr, FALSE, wide.c_str());
  if (!h) return false;
  return GetLastError() == ERROR_ALREADY_EXISTS;
}
#else
bool another_instance_running(const char* name) {
  // A lock on a per-user file stands in for the named mutex: the system drops it when the
  // holder ends, however it ends, so a killed agent never blocks the next start.
  static std::optional<JobLock> held;
  if (held) return false;
  try {
    std::error_code ec;
    std::filesystem::create_directories(orvane_home(), ec);
    held = JobLock::try_acquire(orvane_home() / (std::string(name) + ".lock"));
  } catch (const std::exception&) {
    return false;  // any failure counts as no other instance, as with the mutex
  }
  return !held;
}
#endif

}  // namespace orvane::platform
