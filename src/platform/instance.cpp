#include "platform/instance.h"

#ifdef _WIN32
#include <windows.h>

#include <string>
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
bool another_instance_running(const char*) {
  return false;
}
#endif

}  // namespace orvane::platform
