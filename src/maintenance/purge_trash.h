#pragma once
// Items leave the trash for good once they have waited there long enough. What the user threw
// away leaves a tombstone of its fingerprint, so a later import can skip that content.
#include <cstdint>

#include "base/json.h"
#include "db/database.h"
#include "organizer/trash_ops.h"

namespace orvane::maintenance {

struct PurgeResult {
  int64_t purged = 0;
  int64_t bytes = 0;
  int64_t file_errors = 0;
  ojson to_json() const;  // {purged, bytes, file_errors}
};

// Removes trashed items deleted at least `days` days ago: their trashed files (a file that cannot
// be deleted is counted, and its item is purged all the same), their rows, and for user deletions
// a tombstone in `deleted_hashes`. Commits once. A dry run only counts. Database failures
// propagate.
PurgeResult purge_trash(db::Database& db, int days = organizer::RETENTION_DAYS,
                        bool dry_run = false);

}  // namespace orvane::maintenance
