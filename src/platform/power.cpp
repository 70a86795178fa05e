#include "platform/power.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace orvane::platform {

#ifdef _WIN32
KeepAwake::KeepAwake() {
  SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
}
KeepAwake::~KeepAwake() {
  SetThreadExecutionState(ES_CONTINUOUS);
}
#else
KeepAwake::KeepAwake() {}
KeepAwake::~KeepAwake() {}
#endif

}  // namespace orvane::platform
