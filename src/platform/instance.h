#pragma once

namespace orvane::platform {
// Claims the per-user single-instance name and keeps it for the life of the process.
// True when another agent already holds it. Only Windows has such a guard; elsewhere every
// start counts as the first.
bool another_instance_running(const char* name);
}  // namespace orvane::platform
