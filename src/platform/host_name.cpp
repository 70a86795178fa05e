/*
 * Asks the system for this machine's host name, with one version per platform, and turns a failed
 * call into an empty string.
 */
#include "platform/host_name.h"

#ifdef _WIN32
#include "base/win32.h"
#else
#include <unistd.h>

#include <climits>
#endif

namespace orvane::platform {

#ifdef _WIN32
std::string host_name() {
  wchar_t buf[256];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return win32::narrow(std::wstring_view(buf, n));
}
#else
std::string host_name() {
  char buf[256] = {0};
  // One byte less than the zeroed buffer holds, so a name cut to fit still ends in a zero.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}
#endif

}  // namespace orvane::platform
