#pragma once
// The backup push: makes the cloud copy match the archive. Deletes cloud objects whose photo has
// left the archive, uploads what is not yet in the cloud at the key where it belongs now (small
// files first), sends the derived objects, refreshes the share files and publishes the index.
// One push per process at a time; its record is push_job().
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "cloud/auth.h"
#include "cloud/push_job.h"
#include "db/database.h"

namespace orvane::cloud {

inline constexpr double INDEX_REFRESH_S = 900.0;

// The error listed for a file whose bytes no longer match its index entry; it is not recorded as
// backed up.
inline constexpr const char* CHANGED_ON_DISK_MESSAGE =
    "This file was changed by another program since it was added; it was not backed up";

// Why a push cannot start now (409 with the message).
ORVANE_ERROR_KIND(PushRefused, Conflict);
// The wipe found no usable sign-in (401 with the message).
ORVANE_ERROR_KIND(CloudSignInRequired, OrvaneError);
// The gateway refused the wipe (502 with the message).
ORVANE_ERROR_KIND(GatewayRefused, OrvaneError);

// SQL condition, over a `media` row aliased "m", for an original that stays on this PC only.
// Never NULL, so that "NOT" of it keeps rows whose columns are NULL.
inline constexpr const char* LOCAL_ONLY_SQL =
    "(COALESCE(m.playable_status, '') IN ('ok','failed') OR COALESCE(m.rel_path, '') LIKE "
    "'Originals/%')";

struct CloudSettings {
  std::string mode = "all";  // "all", "shared", "selected"
  std::vector<int64_t> library_ids;
};
CloudSettings read_settings(db::Database& db);
void write_settings(db::Database& db, const CloudSettings& settings);

// The libraries being backed up, in id order: rows with id, name, slug, folder, root_path.
std::vector<db::Row> eligible_libraries(db::Database& db);
std::vector<int64_t> eligible_library_ids(db::Database& db);

struct Pending {
  int64_t files = 0;
  int64_t bytes = 0;
};
// Originals of the eligible libraries not yet in the cloud at their current key.
Pending pending_uploads(db::Database& db);
// Some bookkeeping row names an object whose photo left the archive, changed or became local-only.
bool has_stale_uploads(db::Database& db);

// CloudSummary over the eligible libraries.
ojson summary(db::Database& db);
// What is left to back up, or null when nothing is pending; `now` is monotonic seconds.
ojson progress(db::Database& db, double now);

// Starts the push thread, or throws PushRefused, SignInExpired or TessalyAuthError.
void start_push_job(db::Database& db);
// Deletes every object of the account and forgets what was uploaded: {deleted, freed}.
ojson wipe(db::Database& db);

// Waits for a running push thread to end (tests and shutdown).
void wait_for_push();

// Tests refresh the cloud index after every upload instead of every INDEX_REFRESH_S.
void set_index_refresh_for_tests(std::optional<double> seconds);

}  // namespace orvane::cloud
