#pragma once
#include <optional>
#include <string_view>

#include "db/database.h"

namespace orvane::cloud {
// Request paths that never count as changes of the archive.
inline constexpr const char* NOT_ARCHIVE_CHANGES[] = {
    "/api/cloud",    "/api/pair", "/api/account",   "/api/agent",
    "/api/identity", "/oauth",    "/api/duplicates"};
// Records that the archive changed now (monotonic), unless the path is not an archive change.
void mark_dirty(std::string_view path);
// The same at a given monotonic time (the loop's tests drive a clock of their own).
void mark_dirty(std::string_view path, double now);
// Monotonic time of the last archive change, or absent.
std::optional<double> dirty_at();
void clear_dirty();
// Clears the mark only while it is still `seen` (as dirty_at() answered it): a change marked
// since then stays marked. An absent `seen` clears nothing.
void clear_dirty_if(std::optional<double> seen);
// Asks the sync loop for housekeeping and a full check at its next tick (after a restore).
void request_check();
// True once after request_check(); the loop takes the request with this.
bool take_check_request();

inline constexpr const char* ENABLED_KEY = "cloud_auto_sync";
inline constexpr const char* LAST_SYNC_KEY = "cloud_last_sync_at";
// Automatic backup is on unless the setting says "0".
bool is_enabled(db::Database& db);
void set_enabled(db::Database& db, bool on);
// A push went through cleanly now.
void record_synced(db::Database& db);
}  // namespace orvane::cloud
