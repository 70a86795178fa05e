#pragma once
// Other processes, as far as this one needs to know them: whether one still runs.
#include <cstdint>

namespace orvane::platform {

int64_t current_pid();

// Whether the process with this id still runs (a zombie counts as running until reaped); this
// process always does.
bool process_alive(int64_t pid);

}  // namespace orvane::platform
