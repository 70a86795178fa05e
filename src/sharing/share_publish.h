#pragma once
// Keeps the share files of everything the account shares current in the cloud: a scope's share
// file is made anew only when the photos in it changed (a fingerprint of their public values is
// kept in the configuration store), uploaded under .orvane/shares/, and the cloud copies of the
// files it replaced are deleted. Also says how much of a scope is already backed up.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "cloud/auth.h"
#include "db/database.h"

namespace orvane::sharing {

inline constexpr const char* SHARES_CLOUD_PREFIX = ".orvane/shares/";
inline constexpr const char* NOT_SIGNED_IN_FOR_SHARING =
    "Not signed in \xE2\x80\x94 connect your Tessaly account first";

// No sign-in on this PC when a scope is to be published now (401).
ORVANE_ERROR_KIND(ShareNotSignedIn, OrvaneError);
// The sign-in failed while publishing (401); the text is the sign-in's own message.
ORVANE_ERROR_KIND(ShareSessionExpired, OrvaneError);
// The media gateway failed while publishing (502); the text is the gateway's own message.
ORVANE_ERROR_KIND(ShareCloudUnreachable, OrvaneError);

struct Readiness {
  bool found = false;
  std::string name;
  int64_t items = 0;
  int64_t videos = 0;
  int64_t backed_up = 0;
  int64_t waiting = 0;
  ojson to_json() const;  // {found} or {found, name, items, videos, backed_up, waiting}
};

// "library" or "collection".
bool is_scope_type(const std::string& scope_type);

// The shares folder, created on demand.
std::filesystem::path shares_dir(db::Database& db);

// SHA-1 hex over the scope's live rows (in id order) and the values its share file depends on;
// absent when the scope does not exist.
std::optional<std::string> content_fingerprint(db::Database& db, const std::string& scope_type,
                                               const std::string& scope_key);

// How many of the scope's live items (and videos) already have their current content in the
// cloud.
Readiness readiness(db::Database& db, const std::string& scope_type, const std::string& scope_key);

// The scope's current share file and, for a collection, its access list, made anew only when
// there is none, the content changed, the access list is missing or no fingerprint is stored.
// Names of the share files it replaced are appended to `removed`. Empty when there is no such
// scope.
std::vector<std::filesystem::path> ensure_share_file(db::Database& db,
                                                     const std::string& scope_type,
                                                     const std::string& scope_key,
                                                     const std::string& owner,
                                                     std::vector<std::string>* removed = nullptr);

// The owner written into published share files: `owner_name`, else the signed-in user's name,
// else their e-mail address, else empty text.
std::string share_owner(db::Database& db, const cloud::Credentials& creds);

// Publishes one scope now: {"published": true, "files": [names]}, or {"published": false,
// "reason": "not_found"}. Sign-in and gateway failures reach the caller.
ojson publish(cloud::Credentials& creds, db::Database& db, const std::string& scope_type,
              const std::string& scope_key);

// Brings the share file of every scope the account shares up to date; with `upload_changed` the
// changed ones and the index go up at once. Answers the number of distinct shared scopes.
int refresh_all(cloud::Credentials& creds, db::Database& db, bool upload_changed = false);

// Deletes the cloud copies of replaced share files; failures are logged and the next goes on.
void delete_replaced(cloud::Credentials& creds, const std::vector<std::string>& names);

// The prepare endpoint's work: this PC's sign-in, then publish. Throws ShareNotSignedIn,
// ShareSessionExpired, ShareCloudUnreachable, and ShareNotFound ("Not found").
ojson prepare_share(db::Database& db, const std::string& scope_type, const std::string& scope_key);

// After the user deleted the share file `filename` here: when it was the last of its key, the
// key's access list goes too; when this PC is signed in, their cloud copies go and the cloud gets
// the rewritten index, so viewers no longer find them. Best effort: failures are logged.
void withdraw_cloud_copy(db::Database& db, const std::string& filename);

// Makes every backup refresh the share files through refresh_all.
void install_share_refresher();

}  // namespace orvane::sharing
