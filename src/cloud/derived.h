#pragma once
// The objects viewers of the cloud copy need beyond the originals: small thumbnails, viewing
// copies, a snapshot of the index, the share files and the manifest that says when the snapshot
// was made. All run inside a push and report into its record.
#include <cstdint>
#include <functional>
#include <vector>

#include "cloud/auth.h"
#include "cloud/push_job.h"
#include "db/database.h"

namespace orvane::cloud {

// Brings the share files up to date before the index goes out; returns the number of shared
// scopes. Installed by the sharing side, which sits above the cloud client.
using ShareRefresher =
    std::function<int(Credentials& creds, db::Database& db, bool upload_changed)>;
void set_share_refresher(ShareRefresher refresher);
// Runs the installed refresher; without one there is nothing to refresh (answers 0).
int refresh_shares(Credentials& creds, db::Database& db, bool upload_changed);

// Media rows of the libraries whose small thumbnail or viewing copy is not yet in the cloud
// (tested by fingerprint and kind). Rows carry id, hash, library_id, rel_path, media_type,
// has_thumb_s, playable_status, playable_ext, rotation.
std::vector<db::Row> derived_pending(db::Database& db, const std::vector<int64_t>& library_ids);

// Uploads what is pending for `libraries` (rows as eligible_libraries gives them); stops on a
// cancel or a full quota.
void push_derived(Credentials& creds, db::Database& db, const std::vector<db::Row>& libraries,
                  PushJob& job);
// Deletes derived objects whose photo has left the archive or its library.
void derived_deletions(Credentials& creds, db::Database& db, PushJob& job);
// Index snapshot, shares index, share files, manifest, in that order; the manifest goes last
// and only when everything below it went up.
void publish_index(Credentials& creds, db::Database& db, PushJob& job);
// Index snapshot and manifest, then the share files that changed, in the middle of a long push.
void mid_run_refresh(Credentials& creds, db::Database& db, PushJob& job);

}  // namespace orvane::cloud
