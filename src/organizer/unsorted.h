#pragma once
// Triage of items whose date needs a person's look: which ones, why, grouped by folder and reason
// with a suggestion read from the folder's name, and the fixes (a date, an event, a place, and
// optionally the move to the year folder) one at a time or for a whole group.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "db/database.h"

namespace orvane::organizer {

inline constexpr int MISMATCH_FUTURE_THRESHOLD = 1;
inline constexpr int MISMATCH_OLD_THRESHOLD = 1995;
inline constexpr int FOLDER_YEAR_DIFF = 2;
inline constexpr int UNSORTED_DEFAULT_LIMIT = 100;
inline constexpr int UNSORTED_DEFAULT_PREVIEW = 8;

// "Media not found" (404).
ORVANE_ERROR_KIND(UnsortedMediaNotFound, NotFound);
// "year required when move=true", "media_ids required", an impossible date (400).
ORVANE_ERROR_KIND(UnsortedRequestError, InvalidRequest);

struct FolderSuggestion {
  std::optional<int> year;
  std::optional<int> month;
  std::optional<std::string> event_name;
  ojson to_json() const;  // {year, month, event_name}, nulls included
};

// The folder of an item's `path`: "\" read as "/", the last component dropped ("" at the top).
std::string item_folder(const std::string& path);
// Year, month and event read from a folder's components, outermost first.
FolderSuggestion folder_suggestion(const std::string& folder);

struct Triage {
  std::string reason;  // "no_date", "future_date", ...
  std::string bucket;  // "mismatch" or "weak"
};
// Why a candidate (a media row with at least taken_at, year, date_confidence, date_conflicts,
// date_source) needs review, or absent when it does not.
std::optional<Triage> classify(const db::Row& row, const std::string& folder,
                               std::optional<int> folder_year, int current_year);

// {total_files, total_groups, summary_by_reason, groups}: the first `limit` groups, each with its
// first `preview` items.
ojson list_unsorted(db::Database& db, int64_t limit, int64_t preview,
                    const std::optional<std::string>& library);
// {folder, bucket, reason, count, items}: every item of one group.
ojson unsorted_group(db::Database& db, const std::string& folder, const std::string& bucket,
                     const std::string& reason, const std::optional<std::string>& library);
// Number of candidates that need review.
int64_t unsorted_count(db::Database& db, const std::optional<std::string>& library);

struct MetadataEdit {
  std::optional<int> year;
  std::optional<int> month;
  std::optional<std::string> event_name;
  std::optional<std::string> location;
  bool move = false;
  bool write_exif = true;
};

// One item: {status: "moved", ...move result} or {status: "updated", ...edit result}. Throws
// UnsortedMediaNotFound, UnsortedRequestError, FileInUse.
ojson edit_item_metadata(db::Database& db, int64_t media_id, const MetadataEdit& edit);
// {processed, failed, exif_written, details}: each id in order; one failure never stops the rest.
// Throws UnsortedRequestError for an empty list.
ojson batch_edit_metadata(db::Database& db, const std::vector<int64_t>& media_ids,
                          const MetadataEdit& edit);

}  // namespace orvane::organizer
