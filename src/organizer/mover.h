#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/json.h"
#include "db/database.h"

namespace orvane::organizer {

inline constexpr const char* IN_USE_MESSAGE =
    "This file is in use right now, so it couldn't be moved. It may still be playing, or being "
    "backed up to the "
    "cloud. Try again in a minute.";

// Another program holds the file open (an operating-system failure). The message is always
// IN_USE_MESSAGE; `code()` keeps the system's own error for logs.
class FileInUse : public OrvaneError {
 public:
  explicit FileInUse(std::error_code code = {}) : OrvaneError(IN_USE_MESSAGE), code_(code) {}
  std::string kind() const override { return "FileInUse"; }
  const std::error_code& code() const { return code_; }

 private:
  std::error_code code_;
};

// A file or row the operation needs is not there ("Source missing: ...", "Cannot resolve ...").
ORVANE_ERROR_KIND(NotFoundError, OrvaneError);
// A request that names something that does not exist ("Media {id} not found").
ORVANE_ERROR_KIND(ValueError, OrvaneError);

// Moves `src` to `dst`, which must not exist (an existing file is never replaced). Renames when
// both are on one device; across devices copies content, times and attributes under a hidden
// temporary name in the destination folder, renames it into place once flushed, then deletes the
// source — and deletes the copy again when the source cannot be deleted. So it either completes or
// leaves the source alone with no copy. Throws FileInUse when another program holds the file; other
// failures as std::filesystem::filesystem_error.
void move_file(const std::filesystem::path& src, const std::filesystem::path& dst);

// `dst` when it does not exist, else the first free "<stem>_N<ext>" for N = 1..999 in the same
// folder (IMG.JPG -> IMG_1.JPG, a.tar.gz -> a.tar_1.gz). Checked at call time; nothing is reserved.
// Throws OrvaneError "Could not find free name for {dst}" when all are taken.
std::filesystem::path resolve_collision(const std::filesystem::path& dst);

// "<Photos|Videos>/<year>/<file name>"; month and event name do not affect the path.
std::string build_dest_rel_path(const std::string& media_type, int year, std::optional<int> month,
                                const std::optional<std::string>& event_name,
                                const std::string& filename);

// The root folder of an organized file: `abs_path` with as many trailing components removed as
// `rel_path` has ("/" or "\" separated).
std::filesystem::path derive_organized_root(const std::filesystem::path& abs_path,
                                            const std::string& rel_path);

// One item's planned move to its year folder.
struct PlannedMove {
  int64_t media_id = 0;
  std::filesystem::path src_abs;
  std::filesystem::path dst_abs;  // before collision handling, absolute and normalized
  std::string dst_rel;            // relative to the library root, "/"-separated
  int year = 0;
  int month = 1;  // 1 when none was given
  std::optional<std::string> event_name;
  std::string media_type;
  std::string taken_at;        // "YYYY-MM-01T00:00:00"
  std::string date_precision;  // "month" or "year"
};

// Plans the move of `media_row` (a `media` row) to the year folder of `year`.
// Throws NotFoundError "Cannot resolve source path for media {id}" / "Cannot resolve library root
// for media {id}".
PlannedMove plan_move(const db::Row& media_row, int year, std::optional<int> month,
                      const std::optional<std::string>& event_name, db::Database& db);

struct MoveResult {
  int64_t media_id = 0;
  std::string new_path;  // new relative path, native separators
  std::filesystem::path new_abs;
  bool exif_written = false;
  ojson to_json() const;  // media_id, new_path, new_abs, exif_written
};

// Carries out a plan: free name, EXIF date for photos (when `write_exif`), the move, the
// fingerprint and the row. Throws NotFoundError "Source missing: {path}" and the failures of
// move_file / resolve_collision.
MoveResult apply_move(db::Database& db, const PlannedMove& plan,
                      const std::optional<std::string>& location = std::nullopt,
                      bool write_exif = true);

// Stores the MD5 of `file` as the row's `hash`, unless another row already has that fingerprint.
void refresh_hash(db::Database& db, int64_t media_id, const std::filesystem::path& file);

struct MetadataEditResult {
  int64_t media_id = 0;
  bool changed = false;
  std::optional<bool> exif_written;  // present when changed
  ojson to_json() const;             // media_id, changed, and exif_written when changed
};

// Sets date (year, optional month), event name and place of an item without moving its file; writes
// the date into a photo's EXIF when `write_exif` and a year is given. Throws ValueError "Media {id}
// not found".
MetadataEditResult update_metadata_in_place(db::Database& db, int64_t media_id,
                                            std::optional<int> year, std::optional<int> month,
                                            const std::optional<std::string>& event_name,
                                            const std::optional<std::string>& location,
                                            bool write_exif = true);

namespace detail {
// Tests only: replaces the deletion of the source after a cross-device copy, so the cleanup that
// follows a failed deletion can be exercised where the file system cannot be made to refuse it.
// Empty otherwise.
extern std::function<std::error_code(const std::filesystem::path&)> remove_source_for_testing;
}  // namespace detail

}  // namespace orvane::organizer
