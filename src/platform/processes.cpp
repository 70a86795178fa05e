#include "platform/processes.h"

#ifdef _WIN32
#include "base/win32.h"
#else
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace orvane::platform {

int64_t current_pid() {
#ifdef _WIN32
  return static_cast<int64_t>(::GetCurrentProcessId());
#else
  return static_cast<int64_t>(::getpid());
#endif
}

bool process_alive(int64_t pid) {
  if (pid <= 0) return false;
  if (pid == current_pid()) return true;
#ifdef _WIN32
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;
  bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return alive;
#else
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
#endif
}

}  // namespace orvane::platform
