#pragma once
// Collections: user-made albums of archive items from any library, in their own order, without
// moving a file. Creation, renaming, deletion, items, paging, the collections of an item, the
// local share file, and the export of a collection's files to a folder (a background job).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "db/database.h"

namespace orvane::organizer {

inline constexpr int COLLECTION_PAGE_DEFAULT = 200;

// "Collection not found", "Media not found", "No share file generated yet" (404).
ORVANE_ERROR_KIND(CollectionNotFound, NotFound);
// A request the collections cannot take (400).
ORVANE_ERROR_KIND(CollectionRequestError, InvalidRequest);
// "An export is already running" (409).
ORVANE_ERROR_KIND(ExportRunning, Conflict);

// The first free slug of the name's slug ("collection" when empty), base-2, base-3, ... A slug
// that was ever shared is not free.
std::string unique_collection_slug(db::Database& db, const std::string& name);

// Every collection ordered by name, each with item_count.
ojson list_collections(db::Database& db);
// The stored row. Throws CollectionRequestError "Name is required".
ojson create_collection(db::Database& db, const std::string& name,
                        const std::optional<std::string>& description);
// The row with item_count. Throws CollectionNotFound.
ojson get_collection(db::Database& db, int64_t id);
// The row after the change.
struct CollectionUpdate {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<int64_t> cover_media_id;
  std::optional<bool> is_shared;
};
ojson update_collection(db::Database& db, int64_t id, const CollectionUpdate& update);
void delete_collection(db::Database& db, int64_t id);
// {added, total}. Unknown media ids refuse the whole request (CollectionNotFound "Media not
// found: {id}") and change nothing.
ojson add_collection_items(db::Database& db, int64_t id, const std::vector<int64_t>& media_ids);
// {removed}
ojson remove_collection_items(db::Database& db, int64_t id, const std::vector<int64_t>& media_ids);
// {items, next_cursor}: live items after the cursor's sort order, `limit` of them.
ojson collection_media_page(db::Database& db, int64_t id, const std::optional<std::string>& cursor,
                            int64_t limit);
// {collection_ids}
ojson collections_of_media(db::Database& db, int64_t media_id);
// Writes the local share file and marks the collection shared: {filename, item_count, size_bytes,
// generated_at}.
ojson share_collection(db::Database& db, int64_t id, const std::optional<std::string>& owner);
// The newest local share file. Throws CollectionNotFound.
std::filesystem::path collection_share_download(db::Database& db, int64_t id);

// The export progress record (one per process).
struct ExportProgress {
  std::string status = "idle";  // "idle", "running", "done", "error"
  int64_t collection_id = 0;
  int64_t total = 0;
  int64_t copied = 0;
  int64_t missing = 0;
  std::string error_message;
  ojson to_json() const;
};

// Checks the collection and the target folder (created when missing), then copies the live items'
// files there on a daemon thread: {ok: true, total}. Throws CollectionNotFound,
// CollectionRequestError (a target that is not a folder) and ExportRunning.
ojson start_collection_export(const std::shared_ptr<db::Database>& db, int64_t id,
                              const std::string& target_path);
// The record when it belongs to `id`, else an idle one for it.
ExportProgress collection_export_status(int64_t id);

}  // namespace orvane::organizer
