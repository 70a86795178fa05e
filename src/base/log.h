#pragma once
#include <cstdio>
#include <string_view>

namespace orvane {
// One plain line on standard output, "[tag] text"; lines are written whole even when
// several threads log at once.
void log(std::string_view tag, std::string_view text);
// A line written exactly as given (already tagged, or untagged by design).
void log_line(std::string_view line);
// Sends every later log line to `stream` instead (nullptr: nowhere) and answers the previous
// one. The console keeps standard output for its own report and logs on standard error.
std::FILE* set_log_stream(std::FILE* stream);
}  // namespace orvane
