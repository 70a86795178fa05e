#pragma once

namespace orvane::platform {
// Claims the per-user single-instance name and keeps it for the life of the process. True when
// another agent already holds it. Windows uses a named mutex; elsewhere a lock on
// `~/.orvane/<name>.lock`. Calling again after a refusal tries to claim the name again (a
// restarted agent does so once its predecessor has gone).
bool another_instance_running(const char* name);
}  // namespace orvane::platform
