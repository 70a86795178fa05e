#pragma once
// Placement of an import's files in the archive, safe against a crash at any point: a loose file
// is copied under a hidden temporary name in its destination folder ahead of its turn, and only
// renamed to a free real name at its turn; a complete copy that a killed run left without a row
// is adopted; moves go through the safe move.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "organizer/import/prepare.h"

namespace orvane::organizer {

// Prefix of the hidden name an archive copy has until it is complete.
inline constexpr const char* COPY_TEMP_PREFIX = ".orvane-import-";

// The destination folders workers create for their hidden copies. A folder that turns out to be
// needed by no item is removed again, but never while a worker is about to write into it.
class DestinationFolders {
 public:
  // Creates `dir` and its missing parents and marks it in use; answers the folders it created,
  // outermost first.
  std::vector<std::filesystem::path> enter(const std::filesystem::path& dir);
  void leave(const std::filesystem::path& dir);
  // Removes those of `created` that are empty and not in use, innermost first.
  void remove_unused(const std::vector<std::filesystem::path>& created);

 private:
  void remove_empty_locked(const std::vector<std::filesystem::path>& created);
  std::mutex mu_;
  std::map<std::filesystem::path, int> users_;
};

// A hidden name of this process for an unfinished copy in `dir`.
std::filesystem::path temp_name(const std::filesystem::path& dir);

// A copy of the file on disk under a hidden name in `dir`, flushed, with its times, checked against
// the fingerprint taken when it was read.
std::filesystem::path copy_from_disk(const PreparedFile& p, const std::filesystem::path& dir);

// The archive copy of a loose file, made by the worker ahead of the ordered step, under a hidden
// name in its destination folder (see the .cpp for when it is flushed).
void stage_copy(PreparedFile& p, const PrepareContext& ctx);

// A complete copy of this content under the destination name (or one of its "_N" forms) that no
// row knows (`recorded(rel)` false): what an interrupted run leaves between the rename and its
// commit. `root` is the library root the relative paths start from.
std::optional<std::filesystem::path> find_orphan_copy(
    const std::filesystem::path& dest, const PreparedFile& p, const std::filesystem::path& root,
    const std::function<bool(const std::string& rel)>& recorded);

// The archive copy of a loose file under its final name: the copy made ahead, flushed and renamed
// into place, or (when there is none) a copy from disk made now. Answers the name it got.
std::filesystem::path copy_into_place(PreparedFile& p, const std::filesystem::path& dest);

// Moves `src` to `dest` or, when another file took that name first, the next free one.
std::filesystem::path move_into_place(const std::filesystem::path& src, std::filesystem::path dest);

// Removes what killed runs left in a library root: staging folders and hidden unfinished copies.
void remove_stale_import_leftovers(const std::filesystem::path& library_root);

}  // namespace orvane::organizer
