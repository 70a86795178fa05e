#pragma once
#include <optional>
#include <string_view>

namespace orvane::cloud {
// Request paths that never count as changes of the archive.
inline constexpr const char* NOT_ARCHIVE_CHANGES[] = {
    "/api/cloud",    "/api/pair", "/api/account",   "/api/agent",
    "/api/identity", "/oauth",    "/api/duplicates"};
// Records that the archive changed now (monotonic), unless the path is not an archive change.
void mark_dirty(std::string_view path);
// Monotonic time of the last archive change, or absent.
std::optional<double> dirty_at();
void clear_dirty();
}  // namespace orvane::cloud
