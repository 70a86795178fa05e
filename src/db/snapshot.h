#pragma once
// A consistent copy of a live index, taken through SQLite's online backup so the live archive
// stays usable meanwhile (never a copy of the file, which a running write could tear).
#include <filesystem>

namespace orvane::db {

// Copies the database at `live`, opened read-only on a connection of its own, into the new file
// `copy` and leaves the copy in rollback-journal mode: one self-contained file with no
// write-ahead log beside it. Throws DatabaseError; a failed copy is removed again.
void snapshot_database(const std::filesystem::path& live, const std::filesystem::path& copy);

}  // namespace orvane::db
