#pragma once
#include <string_view>

namespace orvane {
// One plain line on standard output, "[tag] text"; lines are written whole even when
// several threads log at once.
void log(std::string_view tag, std::string_view text);
// A line written exactly as given (already tagged, or untagged by design).
void log_line(std::string_view line);
}  // namespace orvane
