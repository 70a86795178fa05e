#pragma once
// Keeps entries and files in step without asking: a live entry whose file is missing or empty is
// reconnected to a file moved inside the master folder, fetched again from the cloud copy, or
// set aside into the trash, in that order. An entry whose original never went up but whose
// viewing copy did is kept as a copy-only item instead, and never set aside while that copy is in
// the cloud. It never deletes or sweeps away a file, leaves
// libraries on an absent drive alone, and sets nothing aside when too much is missing at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "db/database.h"

namespace orvane::maintenance {

inline constexpr double SUSPICIOUS_SHARE = 0.5;
inline constexpr int64_t SUSPICIOUS_FLOOR = 20;
inline constexpr int64_t LOG_KEEP = 2000;
// The log row that tells of a download thrown away because its bytes were not the entry's; the
// entry stays missing and the next pass tries again, with one row until something else is logged.
inline constexpr const char* MISMATCH_ACTION = "download_discarded";
// Its detail follows the path relative to the master folder.
inline constexpr const char* MISMATCH_DETAIL =
    " was downloaded from the cloud copy, but it is not the file that went up, so it was not kept";

struct HousekeepingResult {
  std::string state = "ok";  // "ok", "suspicious", "folder_unavailable"
  int64_t reconnected = 0;
  int64_t redownloaded = 0;
  int64_t set_aside = 0;
  int64_t still_missing = 0;
  std::vector<std::string> unavailable_libraries;
  bool changed() const { return reconnected > 0 || redownloaded > 0 || set_aside > 0; }
};

// The object is not in the cloud copy: the entry may be set aside.
ORVANE_ERROR_KIND(NotInCloudCopy, OrvaneError);

// Writes the object at `cloud_key` to `destination` (never a partial file under that name) and
// returns the MD5 hex of what it wrote. Throws NotInCloudCopy when the object is absent; any
// other failure means "not now".
using Download = std::function<std::string(const std::string& cloud_key,
                                           const std::filesystem::path& destination)>;

// One pass; safe to call at any time. Without `download` the cloud step is skipped.
HousekeepingResult run_housekeeping(db::Database& db, const Download& download = {});

// The newest rows of the activity log, newest first: {at, action, filename, detail} each;
// `limit` is clamped to 1..1000.
ojson activity(db::Database& db, int64_t limit = 200);

}  // namespace orvane::maintenance
