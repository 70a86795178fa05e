#pragma once
#include <filesystem>
#include <optional>

namespace orvane::platform {

// The running program's own executable file; absent where the system cannot tell.
std::optional<std::filesystem::path> executable_path();

// Removes a variable from this process's environment, and so from the children it starts later.
void unset_environment(const char* name);

// True when standard output or standard error is not open: started by a desktop without a
// console, or by a parent that closed them.
bool standard_output_missing();

// Points whichever of standard output and standard error is not open at `log_file` (appended,
// created when missing), or at the null device when that cannot be opened.
void redirect_missing_output(const std::filesystem::path& log_file);

}  // namespace orvane::platform
